// service-store, the operators' tool, run as a deployment job runs it against a throwaway
// server: status before and after migrate, a dry run that changes nothing and a script that
// applies, an upgrade that finishes an interrupted index build, ping, erase, libpq's
// environment in place of --dsn, and the exit statuses --help promises.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service_postgres.hpp"
#include "support/old_releases.hpp"
#include "support/postgres_support.hpp"

// Each test prepares its own schema on the shared Postgres server, then spawns the command-line
// tool as a separate process and judges it by exit status and captured text. SQL run directly
// against the same schema confirms what the tool did or left alone. The helper tool() carries
// every run, turning argument and environment lists into a child process and returning a Ran.
// Steps inside the two migration tests build on one another, so their order matters: the dry run
// has to be inspected before anything applies the schema.
extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX names no header

namespace {

namespace pg = support::postgres;
using service::db::PostgresRecipientRepository;

// A status of -1 means the tool was not started or did not exit normally. The tests expect 0, 1 or
// 2, so -1 cannot pass for a real result.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened yields an empty string rather than an error, so a run that never
// started shows up through its status, not here.
std::string slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs the tool with `args`, and `environment` beside this process's own, to its end.
Ran tool(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. A new directory for each call keeps the output of separate runs apart.
    char pattern[] = "/tmp/service-store-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    const std::string out = std::string(dir) + "/out";
    const std::string err = std::string(dir) + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output goes to files rather than pipes, so the parent can wait for it to end
    // before reading, with no risk of the child blocking on a full pipe.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words = {SERVICE_STORE_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // The loop takes references because argv stores pointers into the strings of words; a copy
    // would leave them dangling, and words must not change until the spawn. For args {"ping"},
    // argv becomes the tool's path, "ping" and a null pointer.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // The caller's entries come before the inherited ones, so a lookup that scans from the front
    // finds a test's PGHOST before one already set in this process.
    std::vector<std::string> env = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    Ran ran;
    // posix_spawn returns an error number directly, with 0 for success. It takes the path as given
    // and does not search PATH.
    if (posix_spawn(&pid, SERVICE_STORE_TOOL, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // WEXITSTATUS has meaning only after a normal exit, so a tool killed by a signal is
        // reported as -1.
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ran.out = slurp(out);
    ran.err = slurp(err);
    // Both files are removed first because rmdir only deletes an empty directory.
    std::remove(out.c_str());
    std::remove(err.c_str());
    rmdir(dir);
    return ran;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ServiceStoreTool, StatusDryRunMigratePingAndEraseOnANewStore) {
    const std::string conninfo = pg::fresh_schema(pg::shared_server());
    const std::vector<std::string> dsn = {"--dsn", conninfo};
    // Takes its list by value so that it can append the connection: {"status"} becomes {"status",
    // "--dsn", conninfo}.
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), dsn.begin(), dsn.end());
        return args;
    };

    const Ran before = tool(with({"status"}));
    EXPECT_EQ(before.status, 1) << before.out << before.err;
    EXPECT_TRUE(has(before.out, "schema:          none holds the store's tables")) << before.out;
    EXPECT_TRUE(has(before.out, "ready:           no")) << before.out;
    EXPECT_TRUE(has(before.out, "run migrate")) << before.out;

    const Ran plan = tool(with({"migrate", "--dry-run"}));
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_TRUE(has(plan.out, "CREATE TABLE service_recipients")) << plan.out;
    EXPECT_TRUE(has(plan.out, "BEGIN;")) << plan.out;
    // to_regclass gives null for a missing table instead of raising an error, so absence can be
    // tested as the text "t".
    EXPECT_EQ(pg::query(conninfo, "SELECT to_regclass('service_recipients') IS NULL"), "t")
        << "the dry run changed something";

    // The script is what migrate runs: applied by hand, it leaves a store ready for the library.
    pg::execute(conninfo, plan.out);
    const Ran after = tool(with({"status"}));
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(has(after.out, "schema version:  6 (serves libraries of version 4 and later)"))
        << after.out;
    EXPECT_TRUE(has(after.out, "library needs:   6")) << after.out;
    EXPECT_TRUE(has(after.out, "accepts writes:  yes")) << after.out;
    EXPECT_TRUE(has(after.out, "ready:           yes")) << after.out;
    const Ran again = tool(with({"migrate"}));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(has(again.out, "at version 6: nothing to do")) << again.out;
    // On a current store the dry run must not print even an empty transaction, hence the check
    // that BEGIN is absent.
    const Ran nothing = tool(with({"migrate", "--dry-run"}));
    EXPECT_TRUE(has(nothing.out, "nothing to do")) << nothing.out;
    EXPECT_FALSE(has(nothing.out, "BEGIN")) << nothing.out;

    const Ran pinged = tool(with({"ping"}));
    EXPECT_EQ(pinged.status, 0) << pinged.err;
    {
        // The recipient is written through the library, so erase is tried on a row as the library
        // stores it. The block destroys the repository before the tool runs.
        PostgresRecipientRepository store = pg::connect_or_fail(conninfo);
        ASSERT_EQ(store.save_recipient({.recipient_id = "octocat"}, 0), 1);
    }
    const Ran erased = tool(with({"erase", "octocat"}));
    EXPECT_EQ(erased.status, 0) << erased.err;
    EXPECT_TRUE(has(erased.out, "removed")) << erased.out;
    // Erasing an absent id still exits with 0, which makes a repeated job harmless; only the text
    // tells the two cases apart.
    const Ran gone = tool(with({"erase", "octocat"}));
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_TRUE(has(gone.out, "nothing was stored under that id")) << gone.out;
    EXPECT_EQ(pg::query(conninfo, "SELECT count(*) FROM service_recipients"), "0");
}

// An upgrade of the second release's tables, one of whose index builds was interrupted: the dry
// run shows the drop of the invalid leftover and the concurrent builds and changes nothing;
// migrate reports each step and finishes it.
TEST(ServiceStoreTool, MigrateFinishesAnInterruptedBuildAndReportsEachStep) {
    const std::string conninfo = pg::fresh_schema(pg::shared_server());
    // An interrupted concurrent build leaves its index in the catalog marked invalid. Clearing
    // indisvalid by hand reproduces that state without having to kill a build midway.
    pg::execute(conninfo, std::string(pg::kFirstReleaseTables) + pg::kSecondReleaseStep +
                              "CREATE INDEX service_recipients_by_id ON service_recipients "
                              "USING hash (recipient_id); "
                              "UPDATE pg_index SET indisvalid = false "
                              "WHERE indexrelid = 'service_recipients_by_id'::regclass");

    const Ran status = tool({"status", "--dsn", conninfo});
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(has(status.out, "schema version:  2")) << status.out;
    EXPECT_TRUE(has(status.out, "this library needs version 6: run migrate")) << status.out;

    const Ran plan = tool({"migrate", "--dry-run", "--dsn", conninfo});
    ASSERT_EQ(plan.status, 0) << plan.err;
    // Positions are kept, not just presence, because the leftover index holds the name the new
    // build needs and so must be dropped first.
    const std::size_t drop = plan.out.find("DROP INDEX CONCURRENTLY service_recipients_by_id;");
    const std::size_t build = plan.out.find(
        "CREATE INDEX CONCURRENTLY service_recipients_by_id ON service_recipients USING hash "
        "(recipient_id);");
    // Both searches must succeed before the order means anything: npos is the largest size_t, so a
    // missing build would otherwise satisfy drop < build.
    EXPECT_NE(drop, std::string::npos) << plan.out;
    EXPECT_NE(build, std::string::npos) << plan.out;
    EXPECT_LT(drop, build) << plan.out;
    EXPECT_TRUE(has(plan.out, "CREATE INDEX CONCURRENTLY service_conflict_notes_by_id"))
        << plan.out;
    EXPECT_TRUE(has(plan.out, "CREATE TABLE service_erased")) << plan.out;
    EXPECT_EQ(pg::query(conninfo, "SELECT version FROM service_schema_version"), "2");
    EXPECT_EQ(pg::query(conninfo, "SELECT to_regclass('service_conflict_notes_by_id') IS NULL"),
              "t");

    const Ran migrated = tool({"--timeout", "60", "migrate", "--dsn", conninfo});
    ASSERT_EQ(migrated.status, 0) << migrated.out << migrated.err;
    EXPECT_TRUE(has(migrated.out, "migrate: version 3: ")) << migrated.out;
    EXPECT_TRUE(has(migrated.out, "left invalid by a build that did not finish")) << migrated.out;
    EXPECT_TRUE(has(migrated.out, "migrate: built index service_recipients_by_id in "))
        << migrated.out;
    EXPECT_TRUE(has(migrated.out, "migrate: done")) << migrated.out;
    // The index existed under this name before migrate too, so its presence would prove nothing;
    // the flag shows that it was rebuilt.
    EXPECT_EQ(pg::query(conninfo,
                        "SELECT indisvalid FROM pg_index "
                        "WHERE indexrelid = 'service_recipients_by_id'::regclass"),
              "t");
    EXPECT_EQ(tool({"status", "--dsn", conninfo}).status, 0);
}

// Without --dsn, libpq's environment names the server; errors go to standard error with the
// message, and a command line that cannot be used is exit status 2.
TEST(ServiceStoreTool, TakesLibpqsEnvironmentAndReportsErrorsAndMisuse) {
    const std::string conninfo = pg::fresh_store(pg::shared_server());
    // Takes what follows the last '=' and leaves out the final character. With "xy=abc'" the size
    // is 7 and the '=' is at 2, so the length is 7 - 2 - 2 = 3, giving "abc". It depends on the
    // schema name coming last, followed by one closing character.
    const std::string schema =
        conninfo.substr(conninfo.rfind('=') + 1, conninfo.size() - conninfo.rfind('=') - 2);
    const std::string server = pg::shared_server();
    // Skips the five characters of "host=" and stops at the first space. In "host=/tmp/pg user=x"
    // the space is at 12, so 12 - 5 = 7 characters give "/tmp/pg". The host must therefore come
    // first in the string.
    const std::string host = server.substr(5, server.find(' ') - 5);
    const Ran from_environment =
        tool({"status"}, {"PGHOST=" + host, "PGUSER=postgres", "PGDATABASE=postgres",
                          "PGOPTIONS=-c search_path=" + schema});
    EXPECT_EQ(from_environment.status, 0) << from_environment.out << from_environment.err;
    EXPECT_TRUE(has(from_environment.out, "schema:          " + schema)) << from_environment.out;

    // libpq reads a host that starts with a slash as a socket directory, so this fails locally
    // without depending on name lookup or a network.
    const Ran unreachable = tool({"ping", "--dsn", "host=/nonexistent", "--timeout", "2"});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.out, "");
    EXPECT_TRUE(unreachable.err.starts_with("service-store: connect: ")) << unreachable.err;

    struct Misuse {
        std::vector<std::string> args;
        const char* says;
    };
    // Each row pairs a bad command line with text its message must contain. Status 2 separates
    // these from the failed connection above, which gives 1.
    const std::vector<Misuse> misuses = {
        {.args = {}, .says = "no command given"},
        {.args = {"erase"}, .says = "erase takes one ID"},
        {.args = {"ping", "extra"}, .says = "ping takes no argument"},
        {.args = {"status", "--dry-run"}, .says = "--dry-run goes with migrate only"},
        {.args = {"status", "--timeout", "soon"}, .says = "--timeout needs a number of seconds"},
        {.args = {"status", "--verbose"}, .says = "unknown option --verbose"},
        {.args = {"drop"}, .says = "unknown command drop"},
    };
    for (const Misuse& misuse : misuses) {
        // The rows share the same assertions, so the trace names the row that failed.
        SCOPED_TRACE(misuse.says);
        const Ran ran = tool(misuse.args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_TRUE(has(ran.err, misuse.says)) << ran.err;
    }
    // Asking for help is a success on standard output, whereas giving no command at all is misuse.
    const Ran help = tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "Exit status: 0 on success")) << help.out;
}

}  // namespace
