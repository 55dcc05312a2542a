// Every call of the PostgreSQL store ends within its timeout (plus a small slack) whatever the
// server or the network does: a server stopped with SIGSTOP, a backend stopped alone, a row lock
// held by another session, a network partition of an idle connection, of a call and of a COPY.
// Each test runs its own server; the partition runs it inside a network namespace of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service_postgres.hpp"
#include "support/old_releases.hpp"
#include "support/postgres_support.hpp"

#if defined(__SANITIZE_THREAD__)
// The thread-limit test forks this multi-threaded process and lets the child try to start a
// thread (which the limit then refuses); ThreadSanitizer would otherwise end the child for it.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

namespace {

using namespace service;
using namespace std::chrono_literals;
using db::PostgresOptions;
using db::PostgresRecipientRepository;
using db::SaveError;
using Clock = std::chrono::steady_clock;
namespace pg = support::postgres;

constexpr std::chrono::milliseconds kTimeout = 1000ms;
// What a call may take beyond its timeout: the bounded cancel and the scheduler.
constexpr std::chrono::milliseconds kSlack = 250ms;

sync::MergedRecipient recipient(std::string id) {
    return {.recipient_id = std::move(id), .discord_username = "octo"};
}

PostgresRecipientRepository connect_or_fail(const std::string& conninfo,
                                            std::chrono::milliseconds timeout = kTimeout) {
    return pg::connect_or_fail(conninfo, {.timeout = timeout});
}

// Every operation of the store, each reduced to its error (or none).
struct Operation {
    const char* name;  // also how its messages start, but for the snapshot's (find_recipient)
    std::function<std::optional<ServiceError>(PostgresRecipientRepository&)> call;
    bool writes = false;
};

using pg::error_of;

std::vector<Operation> operations() {
    return {
        {"find_recipient", [](auto& r) { return error_of(r.find_recipient("octocat")); }},
        {"find_conflict_notes", [](auto& r) { return error_of(r.find_conflict_notes("octocat")); }},
        {"recipient_snapshot",
         [](auto& r) { return error_of(api::recipient_snapshot(r, "octocat")); }},
        {"save_recipient", [](auto& r) { return error_of(r.save_recipient(recipient("new"), 0)); },
         true},
        {"save_merge",
         [](auto& r) { return error_of(r.save_merge({.recipient = recipient("merged")}, 0)); },
         true},
        {"save_conflict_notes", [](auto& r) { return error_of(r.save_conflict_notes("n", {})); },
         true},
        {"add_orders",
         [](auto& r) {
             return error_of(r.add_orders({{.order_id = "o", .recipient_id = "x"}}, {}));
         },
         true},
        {"erase_recipient", [](auto& r) { return error_of(r.erase_recipient("gone")); }, true},
        {"ping", [](auto& r) { return error_of(r.ping()); }},
    };
}

// Runs `call`, expects Unavailable within the timeout and the slack, and returns the error.
template <typename Call>
std::optional<ServiceError> unavailable_in_time(const char* name, Call call) {
    SCOPED_TRACE(name);
    const Clock::time_point started = Clock::now();
    std::optional<ServiceError> error = call();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_LE(took, kTimeout + kSlack) << "took " << took.count() << " ms";
    EXPECT_TRUE(error.has_value()) << "the call succeeded";
    if (error) {
        EXPECT_EQ(error->kind(), ServiceError::Kind::Unavailable) << *error;
        const std::string_view says =
            std::string_view(name) == "recipient_snapshot" ? "find_recipient" : name;
        EXPECT_TRUE(error->message().starts_with(std::string(says) + ": ")) << *error;
    }
    return error;
}

void signal_all(pid_t postmaster, int signal) {
    std::vector<pid_t> pids = {postmaster};
    std::ifstream children("/proc/" + std::to_string(postmaster) + "/task/" +
                           std::to_string(postmaster) + "/children");
    for (pid_t child = 0; children >> child;) {
        pids.push_back(child);
    }
    for (const pid_t pid : pids) {
        kill(pid, signal);
    }
}

// The store's backends on a private server: every client backend but the asking one.
std::string store_backend(pg::Session& admin) {
    return admin.run(
        "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' "
        "AND pid <> pg_backend_pid() ORDER BY backend_start DESC LIMIT 1");
}

class PostgresFaults : public testing::Test {
protected:
    pg::PrivateServer server_;
};

TEST_F(PostgresFaults, AStoppedServerMakesEveryCallUnavailableInTime) {
    PostgresRecipientRepository repository = connect_or_fail(server_.conninfo());
    ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
    const pid_t postmaster = server_.pid();
    signal_all(postmaster, SIGSTOP);
    for (const Operation& op : operations()) {
        const auto error = unavailable_in_time(op.name, [&] { return op.call(repository); });
        if (error) {
            EXPECT_NE(error->message().find("timed out after 1000 ms"), std::string::npos)
                << *error;
        }
    }
    const auto connect_error = unavailable_in_time("connect", [&] {
        return error_of(
            PostgresRecipientRepository::connect(server_.conninfo(), {.timeout = kTimeout}));
    });
    signal_all(postmaster, SIGCONT);
    EXPECT_TRUE(repository.ping());
    const auto found = repository.find_recipient("octocat");
    ASSERT_TRUE(found && *found) << "the same object works again";
}

// A pool's one session held by a call that the stopped server keeps until its timeout and the
// bounded wait for the cancel: a second call waits for the session only within its own timeout
// and then returns RetryLater, having sent nothing; the session whose call timed out is closed,
// not handed out again, and the hook hears of both calls once.
TEST_F(PostgresFaults, APoolCallWaitingForASessionEndsWithinItsTimeout) {
    std::atomic<int> reports{0};
    const auto made = db::PostgresRecipientPool::connect(
        server_.conninfo(),
        {.max_connections = 1,
         .connection = {.timeout = 400ms, .on_call = [&](const db::PostgresCall&) { ++reports; }}});
    ASSERT_TRUE(made) << made.error();
    const db::PostgresRecipientPool& pool = *made;
    const pid_t postmaster = server_.pid();
    signal_all(postmaster, SIGSTOP);
    std::thread holder([&] { EXPECT_FALSE(pool.find_recipient("octocat")); });
    ASSERT_TRUE(pg::eventually([&] { return pool.stats().in_use == 1; }));
    const auto started = Clock::now();
    const auto found = pool.find_recipient("octocat");
    const auto took = Clock::now() - started;
    holder.join();
    signal_all(postmaster, SIGCONT);

    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().remedy(), db::PostgresError::Remedy::RetryLater);
    EXPECT_EQ(found.error().message(),
              "find_recipient: timed out after 400 ms waiting for a connection");
    EXPECT_FALSE(found.error().outcome_unknown());
    EXPECT_LT(took, 400ms + kSlack);
    EXPECT_EQ(pool.stats().waits, 1U);
    EXPECT_EQ(pool.stats().open, 0U) << "the timed-out session went back to the pool";
    EXPECT_EQ(reports.load(), 2);
    EXPECT_TRUE(pool.ping());
    EXPECT_EQ(pool.stats().opened, 2U);
}

TEST_F(PostgresFaults, AStoppedBackendMakesTheCallUnavailableInTimeAndTheObjectRecovers) {
    pg::Session admin(server_.conninfo());
    for (const Operation& op : operations()) {
        PostgresRecipientRepository repository = connect_or_fail(server_.conninfo());
        const std::string backend = store_backend(admin);
        ASSERT_FALSE(backend.empty());
        const pid_t pid = std::stoi(backend);
        kill(pid, SIGSTOP);
        const auto error = unavailable_in_time(op.name, [&] { return op.call(repository); });
        if (error) {
            EXPECT_EQ(error->message().find("; the outcome is unknown: ") != std::string::npos,
                      op.writes)
                << *error;
        }
        kill(pid, SIGCONT);
        EXPECT_TRUE(repository.ping()) << "the object works again after " << op.name;
        EXPECT_TRUE(repository.find_recipient("octocat"));
    }
}

// A readiness probe answers as soon as the server can: a ping whose connection turns out to be
// dead once it has been sent (its backend was terminated while stopped) is answered on a new one.
// A batch of lookups in flight when its connection dies is run once more on a new one, as any
// read is.
TEST_F(PostgresFaults, ABatchOfLookupsWhoseConnectionDiesIsAnsweredOnANewOne) {
    pg::Session admin(server_.conninfo());
    PostgresRecipientRepository repository = connect_or_fail(server_.conninfo());
    ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
    const std::string backend = store_backend(admin);
    ASSERT_FALSE(backend.empty());
    const pid_t pid = std::stoi(backend);
    kill(pid, SIGSTOP);
    admin.run("SELECT pg_terminate_backend(" + backend + ")");
    const std::vector<std::string_view> ids = {"octocat", "absent", "octocat"};
    std::expected<std::vector<std::optional<db::StoredRecipient>>, db::PostgresError> found;
    std::thread lookup([&] { found = repository.find_recipients(ids); });
    std::this_thread::sleep_for(200ms);
    kill(pid, SIGCONT);
    lookup.join();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 3U);
    EXPECT_TRUE((*found)[0] && (*found)[2]);
    EXPECT_FALSE((*found)[1]);
}

TEST_F(PostgresFaults, APingWhoseConnectionDiesIsAnsweredOnANewOne) {
    pg::Session admin(server_.conninfo());
    PostgresRecipientRepository repository = connect_or_fail(server_.conninfo());
    const std::string backend = store_backend(admin);
    ASSERT_FALSE(backend.empty());
    const pid_t pid = std::stoi(backend);
    kill(pid, SIGSTOP);
    admin.run("SELECT pg_terminate_backend(" + backend + ")");
    std::expected<void, db::PostgresError> pinged;
    std::thread probe([&] { pinged = repository.ping(); });
    std::this_thread::sleep_for(200ms);
    kill(pid, SIGCONT);
    probe.join();
    EXPECT_TRUE(pinged) << pinged.error();
}

// A reply that arrives within the call's time but is decoded after it ends the call with the
// timeout: across timeouts on both sides of what a large lookup takes, each find either
// succeeds within its timeout or times out within the slack, never succeeds late. The lookup
// reads tens of megabytes, so that even the shortest of those timeouts leaves time to connect.
TEST_F(PostgresFaults, ALookupDecodedPastItsDeadlineTimesOut) {
    PostgresRecipientRepository loader = connect_or_fail(server_.conninfo(), 60s);
    ASSERT_EQ(loader.save_recipient(recipient("octocat"), 0), 1);
    std::vector<db::StoredOrder> orders(
        30000,
        {.order_id = "o", .recipient_id = "octocat", .order_text_1 = std::string(1000, 't')});
    ASSERT_TRUE(loader.add_orders(std::move(orders), {}));
    const auto started = Clock::now();
    ASSERT_TRUE(loader.find_recipient("octocat"));
    const auto whole =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    for (int percent = 40; percent <= 140; percent += 10) {
        const auto timeout = std::max(whole * percent / 100, std::chrono::milliseconds(1));
        SCOPED_TRACE(std::to_string(timeout.count()) + " ms of " + std::to_string(whole.count()));
        PostgresRecipientRepository repository = connect_or_fail(server_.conninfo(), timeout);
        const auto called = Clock::now();
        const auto found = repository.find_recipient("octocat");
        const auto took = Clock::now() - called;
        if (found) {
            EXPECT_LE(took, timeout) << "a read reported successful past its deadline";
        } else {
            // The client's deadline, or the server's statement_timeout of the same length.
            EXPECT_EQ(found.error().remedy(), db::PostgresError::Remedy::RetryLater)
                << found.error();
            EXPECT_LE(took, timeout + kSlack);
        }
    }
}

// No value is cut to fit: every text, list item, id and array longer than PostgreSQL's limit
// for one field (1 GiB) is refused, naming the operation and the field, before anything is
// sent. An id of 4 GiB + 5 bytes, which a 32-bit length would read as its first five bytes,
// reaches no recipient.
TEST_F(PostgresFaults, ValuesOverAGibibyteAreRefusedBeforeAnythingIsSent) {
    constexpr std::size_t kLimit = std::size_t{1} << 30U;
    // A text of `size` bytes whose pages are never touched: the guard reads only lengths, and
    // each value is moved, never copied, into its call.
    const auto untouched = [](std::size_t size) {
        std::string text;
        text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
        return text;
    };
    PostgresRecipientRepository repository = connect_or_fail(server_.conninfo(), 60s);
    ASSERT_EQ(repository.save_recipient(recipient("vict1"), 0), 1);
    const std::uint64_t before = repository.round_trips();
    const auto refused = [&](const std::optional<db::PostgresError>& error, std::string_view what,
                             std::string_view field) {
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, db::PostgresError(ServiceError::Kind::Unavailable,
                                            std::string(what) + ": " + std::string(field) +
                                                " is longer than 1 GiB, PostgreSQL's limit for "
                                                "one field; nothing was sent",
                                            db::PostgresError::Remedy::None));
    };
    {
        std::string wraps = untouched((std::size_t{4} << 30U) + 5);
        wraps.replace(0, 5, "vict1");
        refused(error_of(repository.find_recipient(wraps)), "find_recipient", "recipient_id");
        refused(error_of(repository.erase_recipient(wraps)), "erase_recipient", "recipient_id");
        refused(error_of(repository.find_conflict_notes(wraps)), "find_conflict_notes",
                "recipient_id");
        refused(error_of(repository.save_conflict_notes(wraps, {})), "save_conflict_notes",
                "recipient_id");
    }
    sync::MergedRecipient text = recipient("octocat");
    text.github_id = untouched(kLimit + 1);
    refused(error_of(repository.save_recipient(std::move(text), 0)), "save_recipient", "github_id");
    sync::MergedRecipient item = recipient("octocat");
    item.list_1 = {"a", untouched(kLimit + 1)};
    refused(error_of(repository.save_recipient(std::move(item), 0)), "save_recipient", "list_1");
    sync::MergedRecipient lists = recipient("octocat");  // items within the limit, their array not
    lists.list_1.push_back(untouched(kLimit / 2 + 1));
    lists.list_1.push_back(untouched(kLimit / 2 + 1));
    std::vector<sync::ConflictNote> notes(1);
    notes[0].message = untouched(kLimit + 1);
    refused(error_of(repository.save_merge(
                {.recipient = recipient("octocat"), .conflict_notes = std::move(notes)}, 0)),
            "save_merge", "a note's messages");
    std::vector<db::StoredOrder> orders(1);
    orders[0].order_text_1 = untouched(kLimit + 1);
    refused(error_of(repository.add_orders(std::move(orders), {})), "add_orders",
            "an order's order_text_1");
    std::vector<db::StoredShipment> shipments(1);
    shipments[0].shipment_id = untouched(kLimit + 1);
    refused(error_of(repository.add_orders({}, std::move(shipments))), "add_orders",
            "a shipment's shipment_id");
    EXPECT_EQ(repository.round_trips(), before) << "something was sent";

    // At the limit a value passes the guard: here a list item of exactly 1 GiB among others too
    // many for the array, so that the refusal is the array's, not the item's.
    sync::MergedRecipient at_limit = recipient("octocat");
    at_limit.list_2 = {untouched(kLimit), "b"};
    refused(error_of(repository.save_recipient(std::move(at_limit), 0)), "save_recipient",
            "list_2");
    refused(error_of(repository.save_recipient(std::move(lists), 0)), "save_recipient", "list_1");
    const auto victim = repository.find_recipient("vict1");
    ASSERT_TRUE(victim && *victim) << "a refused call reached another recipient";
    EXPECT_FALSE(repository.find_recipient("octocat").value()) << "a refused save stored";
}

std::size_t entries(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
}

// Calls that time out while the server holds their cancel requests open: one request at a time
// is outstanding, so the store keeps one thread and one socket for them however many calls time
// out, and every call still returns its timeout.
class PostgresStalledCancels : public PostgresFaults {
protected:
    void SetUp() override {
        ASSERT_EQ(connect_or_fail(server_.conninfo()).save_recipient(recipient("octocat"), 0), 1);
        holder_.run("BEGIN; SELECT FROM service_recipients FOR UPDATE");
    }
    void TearDown() override { holder_.run("ROLLBACK"); }

    pg::CancelStallingProxy proxy_{server_.dir() + "/.s.PGSQL.5432"};
    std::string conninfo_ = "host=127.0.0.1 port=" + std::to_string(proxy_.port()) +
                            " user=postgres dbname=postgres sslmode=disable";
    pg::Session holder_{server_.conninfo()};
};

TEST_F(PostgresStalledCancels, StayBoundedAndEveryCallTimesOut) {
    PostgresRecipientRepository repository = connect_or_fail(conninfo_, 50ms);
    const std::size_t threads = entries("/proc/self/task");
    const std::size_t descriptors = entries("/proc/self/fd");
    for (int call = 0; call < 100; ++call) {
        const auto saved = repository.save_recipient(recipient("octocat"), 1);
        ASSERT_FALSE(saved);
        const auto error = error_of(saved);
        ASSERT_TRUE(error);
        // The client's deadline, or now and then the server's lock_timeout of the same length.
        EXPECT_EQ(error->remedy(), db::PostgresError::Remedy::RetryLater) << *error;
    }
    EXPECT_EQ(proxy_.held(), 1U) << "cancel requests outstanding at once";
    // The proxy's threads and sockets are in this process too: one per live connection.
    EXPECT_LE(entries("/proc/self/task"), threads + 4);
    EXPECT_LE(entries("/proc/self/fd"), descriptors + 8);
}

// A process that may start no thread at all (RLIMIT_NPROC, as a user the limit binds): its calls
// still time out with their error, and nothing aborts it.
TEST_F(PostgresStalledCancels, AThreadLimitAbortsNothing) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit one{.rlim_cur = 1, .rlim_max = 1};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) {
            _exit(3);
        }
        int timed_out = 0;
        auto repository = PostgresRecipientRepository::connect(conninfo_, {.timeout = 500ms});
        for (int call = 0; repository && call < 5; ++call) {
            const auto saved = repository->save_recipient(recipient("octocat"), 1);
            const auto error = error_of(saved);
            timed_out += error && error->remedy() == db::PostgresError::Remedy::RetryLater ? 1 : 0;
        }
        _exit(repository && timed_out == 5 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A call that timed out is worth trying again, and says so in its fields: no SQLSTATE (the server
// said nothing), and an unknown outcome for a write alone.
TEST_F(PostgresFaults, ATimedOutCallIsRetryLaterAndOnlyAWritesOutcomeIsUnknown) {
    pg::Session admin(server_.conninfo());
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "save_recipient" : "find_recipient");
        PostgresRecipientRepository repository = connect_or_fail(server_.conninfo());
        const pid_t pid = std::stoi(store_backend(admin));
        kill(pid, SIGSTOP);
        const std::optional<db::PostgresError> error =
            write ? error_of(repository.save_recipient(recipient("octocat"), 1))
                  : error_of(repository.find_recipient("octocat"));
        kill(pid, SIGCONT);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->remedy(), db::PostgresError::Remedy::RetryLater) << *error;
        EXPECT_EQ(error->sqlstate(), "");
        EXPECT_EQ(error->outcome_unknown(), write) << *error;
    }
}

// A row lock held by another session: the save gives up within the bound; once the holder has
// moved the version on, the save is judged against the version the row holds then.
TEST_F(PostgresFaults, ARowLockHoldsASaveUpOnlyWithinTheBound) {
    PostgresRecipientRepository repository = connect_or_fail(server_.conninfo());
    ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
    pg::Session holder(server_.conninfo());
    holder.run("BEGIN; SELECT FROM service_recipients FOR UPDATE");
    unavailable_in_time("save_recipient", [&] {
        return error_of(repository.save_recipient(recipient("octocat"), 1));
    });
    holder.run("ROLLBACK");

    PostgresRecipientRepository patient = connect_or_fail(server_.conninfo(), 10s);
    holder.run("BEGIN; SELECT FROM service_recipients FOR UPDATE");
    std::expected<std::int64_t, SaveError> judged;
    std::thread saver([&] { judged = patient.save_recipient(recipient("octocat"), 1); });
    pg::Session admin(server_.conninfo());
    EXPECT_TRUE(pg::eventually([&] {
        return admin.run("SELECT count(*) FROM pg_stat_activity WHERE " +
                         std::to_string(holder.backend_pid()) + " = ANY(pg_blocking_pids(pid))") ==
               "1";
    }));
    holder.run("UPDATE service_recipients SET version = version + 1; COMMIT");
    saver.join();
    EXPECT_EQ(judged, std::unexpected(SaveError(db::VersionConflict{.expected = 1, .actual = 2})))
        << "the refusal carries the version the row holds, not the one before the wait";
    EXPECT_EQ(patient.save_recipient(recipient("octocat"), 2), 3);
    EXPECT_EQ(repository.save_recipient(recipient("octocat"), 3), 4) << "the first object works";
}
// A store of the second release holding a million recipients and a million notes, and orders
// with a shipment each for a tenth of them, migrates with the defaults while a writer of that
// release saves every 50 ms: the index builds run beside it, the lookups' copy is filled, and no
// save waits more than about a second for what migrate locks.
TEST(PostgresMigration, AMillionRowStoreMigratesWhileAnOldWriterNeverWaitsLong) {
    constexpr int kRows = 1'000'000;
    constexpr int kOrders = kRows / 10;
    const pg::PrivateServer server;
    const std::string conninfo = pg::fresh_schema(server.conninfo());
    pg::execute(conninfo, std::string(pg::kFirstReleaseTables) + pg::kSecondReleaseStep);
    const std::string rows = std::to_string(kRows);
    std::thread notes([&] {
        pg::execute(conninfo,
                    "INSERT INTO service_conflict_notes (recipient_id, note_recipient_ids, "
                    "fields, incoming_values, existing_values, messages) "
                    "SELECT convert_to('r' || i, 'UTF8'), '{}', '{}', '{}', '{}', '{}' "
                    "FROM generate_series(1, " +
                        rows + ") i");
    });
    pg::execute(conninfo,
                "INSERT INTO service_recipients (recipient_id, missing_fields, "
                "discrepancy_warning, version, list_1, list_2) "
                "SELECT convert_to('r' || i, 'UTF8'), '{}', false, 1, '{}', '{}' "
                "FROM generate_series(1, " +
                    rows + ") i");
    notes.join();
    const std::string orders = std::to_string(kOrders);
    pg::execute(conninfo,
                "INSERT INTO service_orders (order_id, recipient_id, order_list, order_value) "
                "SELECT convert_to('o' || i, 'UTF8'), convert_to('r' || i, 'UTF8'), '{}', i "
                "FROM generate_series(1, " +
                    orders +
                    ") i; "
                    "INSERT INTO service_shipments (shipment_id, order_id, shipment_text, active, "
                    "shipment_value) SELECT convert_to('s' || i, 'UTF8'), convert_to('o' || i, "
                    "'UTF8'), 'on its way', true, i FROM generate_series(1, " +
                    orders + ") i");
    pg::execute(conninfo, "ANALYZE");

    // The second release's save, by the id's digest: its recipient and its notes.
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    std::atomic<std::int64_t> longest_us{0};
    std::string writer_error;
    std::thread writer([&] {
        const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()),
                                                                &PQfinish);
        while (!done) {
            const auto started = Clock::now();
            const std::unique_ptr<PGresult, decltype(&PQclear)> result(
                PQexec(conn.get(),
                       "UPDATE service_recipients SET version = version + 1 "
                       "WHERE id_digest = sha256('\\x7231'::bytea); "
                       "INSERT INTO service_conflict_notes (recipient_id, note_recipient_ids, "
                       "fields, incoming_values, existing_values, messages) "
                       "VALUES ('\\x7231', '{}', '{}', '{}', '{}', '{}') "
                       "ON CONFLICT (id_digest) DO UPDATE SET messages = EXCLUDED.messages"),
                &PQclear);
            const auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
            if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
                writer_error = PQerrorMessage(conn.get());
                return;
            }
            longest_us = std::max<std::int64_t>(longest_us, took.count());
            ++saves;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::vector<std::string> progress;
    const auto started = Clock::now();
    const auto migrated = PostgresRecipientRepository::migrate(
        conninfo,
        {.on_migration_progress = [&](std::string_view line) { progress.emplace_back(line); }});
    const auto took = Clock::now() - started;
    std::this_thread::sleep_for(200ms);
    done = true;
    writer.join();

    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(writer_error, "");
    EXPECT_GT(saves.load(), 5) << "the writer was held up";
    EXPECT_LT(longest_us.load(), 1'200'000) << "a save waited for migrate";
    EXPECT_EQ(pg::query(conninfo, "SELECT version FROM service_schema_version"), "6");
    EXPECT_EQ(pg::query(conninfo, "SELECT count(*) FROM service_lookups"),
              std::to_string(kOrders + 1))
        << "a row for each recipient with orders, the first release's sample one among them";
    EXPECT_EQ(pg::query(conninfo,
                        "SELECT bool_and(indisvalid) FROM pg_index "
                        "WHERE indexrelid IN ('service_recipients_by_id'::regclass, "
                        "'service_conflict_notes_by_id'::regclass)"),
              "t");
    std::string report;
    for (const std::string& line : progress) {
        report.append(line).append("\n");
    }
    EXPECT_NE(report.find("building index service_recipients_by_id concurrently"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("built index service_conflict_notes_by_id in "), std::string::npos)
        << report;
    std::cout << "[ migrated ] " << kRows << " recipients and notes, " << kOrders
              << " orders and shipments in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms; the old writer's longest save " << longest_us.load() / 1000 << " ms over "
              << saves.load() << " saves\n";
    PostgresRecipientRepository repository = connect_or_fail(conninfo);
    const auto found = repository.find_recipient("r1");
    ASSERT_TRUE(found && *found);
    EXPECT_GT((*found)->recipient.version, 1);
    ASSERT_EQ((*found)->shipments.size(), 1U);
    EXPECT_EQ((*found)->shipments[0].shipment_id, "s1");
}

// A network namespace with the server's end of a veth pair, and nftables rules that drop every
// packet in or out of it while the partition stands.
class Network {
public:
    Network() {
        const int id = getpid() % 200 + 20;
        name_ = "svcpg" + std::to_string(getpid());
        host_ = "svh" + std::to_string(getpid());
        const std::string peer = "svn" + std::to_string(getpid());
        const std::string net = "10.213." + std::to_string(id) + ".";
        server_address = net + "2";
        network = net + "0/30";
        const std::string steps[] = {
            "ip netns add " + name_,
            "ip link add " + host_ + " type veth peer name " + peer,
            "ip link set " + peer + " netns " + name_,
            "ip addr add " + net + "1/30 dev " + host_,
            "ip link set " + host_ + " up",
            "ip netns exec " + name_ + " ip addr add " + server_address + "/30 dev " + peer,
            "ip netns exec " + name_ + " ip link set " + peer + " up",
            "ip netns exec " + name_ + " ip link set lo up",
            "ip netns exec " + name_ + " nft --version",
        };
        for (const std::string& step : steps) {
            if (run(step) != 0) {
                why_not = "'" + step + "' failed";
                return;
            }
        }
        // Should this process die before the destructor runs, the namespace and the link go
        // all the same.
        run("setsid sh -c 'while kill -0 " + std::to_string(getpid()) +
            " 2>/dev/null && ip netns list | grep -qw " + name_ +
            "; do sleep 1; done; ip netns del " + name_ + " 2>/dev/null; ip link del " + host_ +
            " 2>/dev/null' </dev/null >/dev/null 2>&1 &");
    }
    ~Network() {
        run("ip netns del " + name_);
        run("ip link del " + host_);
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    void cut() {
        EXPECT_EQ(
            run("ip netns exec " + name_ +
                " nft 'add table inet svc_cut; "
                "add chain inet svc_cut input { type filter hook input priority 0; policy drop; }; "
                "add chain inet svc_cut output { type filter hook output priority 0; policy drop; "
                "}'"),
            0);
    }
    void heal() { EXPECT_EQ(run("ip netns exec " + name_ + " nft delete table inet svc_cut"), 0); }

    [[nodiscard]] const std::string& netns() const { return name_; }

    std::string server_address;
    std::string network;
    std::string why_not;  // empty when the namespace stands

private:
    static int run(const std::string& command) {
        // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): fixed commands on test-made names.
        return std::system((command + " >/dev/null 2>&1").c_str());
    }
    std::string name_;
    std::string host_;
};

class PostgresPartition : public testing::Test {
protected:
    void SetUp() override {
        if (!network_.why_not.empty()) {
            GTEST_SKIP() << "no network namespace can be made here (" << network_.why_not
                         << "): the partition test needs root, iproute2 and nftables";
        }
        server_.emplace(pg::PrivateServer::Listening{.address = network_.server_address,
                                                     .netns = network_.netns(),
                                                     .network = network_.network});
        tcp_ = "host=" + network_.server_address + " port=5432 user=postgres dbname=postgres";
    }

    Network network_;
    std::optional<pg::PrivateServer> server_;
    std::string tcp_;
};

TEST_F(PostgresPartition, EveryCallEndsInTimeAndAllWorksOnceItHeals) {
    PostgresRecipientRepository idle = connect_or_fail(tcp_);
    ASSERT_EQ(idle.save_recipient(recipient("octocat"), 0), 1);
    PostgresRecipientRepository mid_call = connect_or_fail(tcp_);
    PostgresRecipientRepository mid_copy = connect_or_fail(tcp_);
    pg::Session admin(server_->conninfo());  // over the Unix socket, beside the partition

    // A lookup and a batch already in flight, each waiting for a lock the admin holds, so that
    // the partition falls in the middle of them.
    admin.run("BEGIN; LOCK TABLE service_recipients, service_orders IN ACCESS EXCLUSIVE MODE");
    std::optional<ServiceError> find_error;
    std::optional<ServiceError> copy_error;
    std::chrono::milliseconds find_took{};
    std::chrono::milliseconds copy_took{};
    const auto timed = [](auto call, std::optional<ServiceError>& error,
                          std::chrono::milliseconds& took) {
        const Clock::time_point started = Clock::now();
        error = call();
        took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    };
    std::thread finder([&] {
        timed([&] { return error_of(mid_call.find_recipient("octocat")); }, find_error, find_took);
    });
    std::thread copier([&] {
        std::vector<db::StoredOrder> orders(
            20'000, db::StoredOrder{.order_id = std::string(100, 'o'), .recipient_id = "octocat"});
        timed([&] { return error_of(mid_copy.add_orders(std::move(orders), {})); }, copy_error,
              copy_took);
    });
    pg::Session watcher(server_->conninfo());
    EXPECT_TRUE(pg::eventually([&] {
        return watcher.run("SELECT count(*) FROM pg_stat_activity WHERE " +
                           std::to_string(admin.backend_pid()) + " = ANY(pg_blocking_pids(pid))") ==
               "2";
    }));
    network_.cut();
    admin.run("COMMIT");  // the replies now go nowhere
    for (const Operation& op : operations()) {
        unavailable_in_time(op.name, [&] { return op.call(idle); });
    }
    finder.join();
    copier.join();
    for (const auto& [name, error, took] : {std::tuple{"find_recipient", find_error, find_took},
                                            std::tuple{"add_orders", copy_error, copy_took}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), ServiceError::Kind::Unavailable) << *error;
        EXPECT_LE(took, kTimeout + kSlack);
    }
    EXPECT_TRUE(
        copy_error->message().ends_with("; the outcome is unknown: the batch may have been stored"))
        << *copy_error;

    network_.heal();
    auto fresh = PostgresRecipientRepository::connect(tcp_, {.timeout = kTimeout});
    ASSERT_TRUE(fresh) << "a new connect right after the partition: " << fresh.error();
    for (PostgresRecipientRepository* repository : {&idle, &mid_call, &mid_copy, &*fresh}) {
        const auto found = repository->find_recipient("octocat");
        ASSERT_TRUE(found && *found) << (found ? "not found" : debug_string(found.error()));
    }
    // The server gives up the sessions the partition orphaned on its own, and their locks.
    EXPECT_TRUE(pg::eventually(
        [&] {
            return watcher.run(
                       "SELECT count(*) FROM pg_locks WHERE locktype = 'relation' "
                       "AND pid <> pg_backend_pid()") == "0";
        },
        10s))
        << watcher.run(
               "SELECT string_agg(pid || ' ' || mode || ' ' || relation::regclass, ', ') "
               "FROM pg_locks WHERE locktype = 'relation' AND pid <> pg_backend_pid()");
    EXPECT_TRUE(idle.add_orders({{.order_id = "after", .recipient_id = "octocat"}}, {}));
}

}  // namespace
