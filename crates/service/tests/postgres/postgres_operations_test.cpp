// What an operations team meets: roles with only the rights an application gets, replicas and
// read-only servers, schema versions and upgrades, durability whatever the server's defaults,
// tables that vanish, and messages that say what failed without a trace of the password.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service_postgres.hpp"
#include "support/old_releases.hpp"
#include "support/postgres_support.hpp"

namespace {

using namespace service;
using db::PostgresOptions;
using db::PostgresRecipientRepository;
using db::SaveError;
namespace pg = support::postgres;

// The one argument most tests vary is the id. The default discord name "octo" is read back as the
// display name in the standby test, so changing it breaks that check. The version is not part of
// this value: tests pass the version they expect to be stored as a separate argument of
// save_recipient.
sync::MergedRecipient recipient(std::string id, std::string discord = "octo") {
    return {.recipient_id = std::move(id), .discord_username = std::move(discord)};
}

using pg::connect_or_fail;
using pg::error_of;

// Handed to merge_and_save as the callable that supplies the provider data. It returns the same
// data whenever it is asked, so the merge-loop tests that use it differ in what the server refuses
// and not in what is merged.
sync::MergeInput octocat_providers() {
    return {.github = {.github_id = "gh-1", .discord_username = "octo", .github_login = "octocat"}};
}

// Joins the parts with nothing between them, so callers write their own spaces. The views point at
// the caller's strings, which live until the end of the calling expression; the returned string
// owns its characters.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) {
        out.append(part);
    }
    return out;
}

// Tests use this where the tail of a message is the server's own wording: they pin down the
// operation and the SQLSTATE and leave the words after them open.
bool starts_with(const ServiceError& error, std::string_view prefix) {
    return error.message().starts_with(prefix);
}

TEST(PostgresSchema, MigrateUpgradesTheFirstReleasesTablesKeepingEveryRow) {
    // A bare schema, not one made by fresh_store: the old release's tables and rows have to be
    // what migrate finds.
    const std::string conninfo = pg::fresh_schema(pg::shared_server());
    pg::execute(conninfo, pg::kFirstReleaseTables);

    // Connecting before migrating shows that connect does not upgrade by itself. It refuses with
    // the version it found and the version it needs, and the remedy marks this as something to set
    // right and not to retry.
    const auto refused = PostgresRecipientRepository::connect(conninfo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ServiceError::Kind::Unavailable);
    EXPECT_NE(refused.error().message().find("at schema version 1, and this library needs "
                                             "version 6: run migrate"),
              std::string::npos)
        << refused.error();
    EXPECT_EQ(refused.error().remedy(), db::PostgresError::Remedy::FixConfiguration);

    ASSERT_TRUE(PostgresRecipientRepository::migrate(conninfo));
    // The row checks below run after both calls, so they also cover rows doubled or changed by the
    // repeated run.
    ASSERT_TRUE(PostgresRecipientRepository::migrate(conninfo)) << "a second run changes nothing";
    PostgresRecipientRepository repository = connect_or_fail(conninfo);
    const auto found = repository.find_recipient("octocat");
    ASSERT_TRUE(found && *found) << (found ? "not found" : debug_string(found.error()));
    // The stored version has to come through the upgrade unchanged, because callers send it back
    // as the expected version of their next save. A reset to 0 or 1 would turn their saves into
    // conflicts.
    EXPECT_EQ((*found)->recipient.version, 7);
    EXPECT_EQ((*found)->recipient.list_1, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ((*found)->orders.size(), 2U);
    EXPECT_EQ((*found)->orders[1].order_list, std::vector<std::string>{"x"});
    ASSERT_EQ((*found)->shipments.size(), 1U);
    EXPECT_EQ((*found)->shipments[0].shipment_text, "on its way");
    const auto notes = repository.find_conflict_notes("octocat");
    ASSERT_TRUE(notes && *notes);
    EXPECT_EQ((**notes)[0].message, "kept");
    // An absent value must still be absent after the upgrade. An empty string here would mean that
    // migrate had lost the difference between "no value" and "empty value".
    EXPECT_EQ((**notes)[0].existing_value, std::nullopt);
    // New rows land beside the old ones, in order.
    ASSERT_TRUE(repository.add_orders({{.order_id = "o3", .recipient_id = "octocat"}}, {}));
    // The save names the version it expects to replace: 7 is stored, so it succeeds and returns 8.
    // This also shows that an upgraded row takes part in the version check like a new one.
    EXPECT_EQ(repository.save_recipient(recipient("octocat"), 7), 8);
    EXPECT_EQ(repository.find_recipient("octocat")->value().orders.back().order_id, "o3");
    // The two numbers are the schema's version and the oldest library version it still serves.
    // Migrate brings the tables to 6 and records 4, so a library that needs version 4 or 5 is not
    // shut out by this upgrade.
    EXPECT_EQ(
        pg::query(conninfo, "SELECT version || '/' || oldest_version FROM service_schema_version"),
        "6/4");
}

// Version 2 lacked the hash indexes on the recipients' and notes' ids, which every lookup uses.
TEST(PostgresSchema, MigrateBringsVersionTwoUpToDate) {
    const std::string conninfo = pg::fresh_schema(pg::shared_server());
    // The second release is built as its step on top of the first release's tables, so the same
    // rows are there and the version and order count checked below match the previous test.
    pg::execute(conninfo, std::string(pg::kFirstReleaseTables) + pg::kSecondReleaseStep);
    const auto refused = PostgresRecipientRepository::connect(conninfo);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("at schema version 2, and this library needs "
                                             "version 6: run migrate"),
              std::string::npos)
        << refused.error();

    ASSERT_TRUE(PostgresRecipientRepository::migrate(conninfo));
    PostgresRecipientRepository repository = connect_or_fail(conninfo);
    const auto found = repository.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->recipient.version, 7);
    EXPECT_EQ((*found)->orders.size(), 2U);
    // The server is shared with other tests, whose schemas hold indexes of the same names.
    // Restricting the count to current_schema() keeps it at two, one for each name.
    EXPECT_EQ(pg::query(conninfo,
                        "SELECT count(*) FROM pg_indexes WHERE indexname IN "
                        "('service_recipients_by_id', 'service_conflict_notes_by_id') "
                        "AND schemaname = current_schema()"),
              "2");
}

// A later release's step, as the tests add it: what only adds (a nullable column on every table,
// a table, an index) keeps the oldest version, and this library goes on reading and writing
// beside it, reconnects included; a step that records a newer oldest version is refused, by a
// live store's reconnect as by connect, naming both versions. Migrate leaves either as it is.
TEST(PostgresSchema, ALaterAdditiveStepKeepsThisLibraryWorkingAndABreakingOneIsRefused) {
    // The application name marks the store's sessions in pg_stat_activity. The process id keeps it
    // apart from other test processes on the same server.
    const std::string name = "later_step_" + std::to_string(getpid());
    const std::string conninfo = pg::fresh_store(pg::shared_server()) + " application_name=" + name;
    // This session uses the server's plain connection string, without the application name, so the
    // query that ends the store's sessions does not match and end the session running it.
    pg::Session admin(pg::shared_server());
    // Ends the store's sessions and waits until they are gone, so that the next call finds its
    // connection closed and reconnects.
    const auto cut_sessions = [&] {
        const std::string sessions =
            "FROM pg_stat_activity WHERE application_name = '" + name + "'";
        // pg_terminate_backend returns once the signal is sent, not once the session has ended,
        // which is why the count is polled until it reaches 0.
        admin.run("SELECT pg_terminate_backend(pid) " + sessions);
        EXPECT_TRUE(
            pg::eventually([&] { return admin.run("SELECT count(*) " + sessions) == "0"; }));
    };
    PostgresRecipientRepository before = connect_or_fail(conninfo);
    ASSERT_EQ(before.save_recipient(recipient("octocat"), 0), 1);
    // The step records version 7 with oldest version 6. This library needs 6, which is not below
    // the oldest version served, so it must go on working. The added columns are nullable, so
    // inserts that do not name them still succeed.
    pg::execute(conninfo,
                "ALTER TABLE service_recipients ADD COLUMN later text; "
                "ALTER TABLE service_conflict_notes ADD COLUMN later text; "
                "ALTER TABLE service_orders ADD COLUMN later text; "
                "ALTER TABLE service_shipments ADD COLUMN later text; "
                "ALTER TABLE service_lookups ADD COLUMN later text; "
                "CREATE TABLE service_later (id bigint); "
                "CREATE INDEX service_later_index ON service_recipients (later); "
                "UPDATE service_schema_version SET version = 7, oldest_version = 6");
    // Migrate meets a schema newer than its own and reports success without touching it. The check
    // for "7" after the loop would catch a step back to 6.
    ASSERT_TRUE(PostgresRecipientRepository::migrate(conninfo));
    // Cutting the sessions here makes the store connected before the step go through its
    // reconnect, while the next line goes through a fresh connect. Both paths have to accept
    // version 7.
    cut_sessions();
    PostgresRecipientRepository after = connect_or_fail(conninfo);
    // Both stores work on the same ids, so the second pass adds order "o" and shipment "s" again
    // and that must succeed too. The version is read back and not written as a constant: the first
    // pass saves 1 to 2, the second 2 to 3. The lists are checked for being non-empty and not for
    // a size, since the same rows are sent twice.
    for (PostgresRecipientRepository* store : {&before, &after}) {
        SCOPED_TRACE(store == &before ? "connected before the step" : "connected after it");
        ASSERT_TRUE(store->add_orders({{.order_id = "o", .recipient_id = "octocat"}},
                                      {{.shipment_id = "s", .order_id = "o", .active = true}}));
        const auto found = store->find_recipient("octocat");
        ASSERT_TRUE(found && *found) << (found ? "not found" : debug_string(found.error()));
        EXPECT_FALSE((*found)->orders.empty());
        EXPECT_FALSE((*found)->shipments.empty());
        const std::int64_t version = (*found)->recipient.version;
        EXPECT_EQ(store->save_recipient(recipient("octocat"), version), version + 1);
        EXPECT_TRUE(store->save_conflict_notes("octocat", {}));
        EXPECT_TRUE(store->find_conflict_notes("octocat"));
    }
    EXPECT_EQ(after.erase_recipient("octocat"), true);
    EXPECT_EQ(pg::query(conninfo, "SELECT version FROM service_schema_version"), "7");

    // Now the oldest version served is 8, above the 6 this library needs, so the same comparison
    // that let it in at 7/6 must refuse it.
    pg::execute(conninfo, "UPDATE service_schema_version SET version = 8, oldest_version = 8");
    // Without the cut, the next call could run on the session that is already open, and the
    // refusal on reconnect would go untested.
    cut_sessions();
    const auto reconnected = after.find_recipient("octocat");
    const auto connected = PostgresRecipientRepository::connect(conninfo);
    const auto migrated = PostgresRecipientRepository::migrate(conninfo);
    ASSERT_FALSE(reconnected);
    ASSERT_FALSE(connected);
    ASSERT_FALSE(migrated);
    // The three errors share everything after the operation's name, so one loop checks them by
    // searching for the common part. Migrate must refuse as well: it may not take a newer schema
    // back to its own version.
    for (const auto& refused : {reconnected.error(), connected.error(), migrated.error()}) {
        EXPECT_EQ(refused.remedy(), db::PostgresError::Remedy::FixConfiguration);
        EXPECT_NE(refused.message().find("are at schema version 8, and this library needs "
                                         "version 6: that schema is newer than this library, "
                                         "and serves no library before schema version 8"),
                  std::string::npos)
            << refused;
    }
}

// Connecting takes no lock that a writer holds up: not while another session sits in an open
// transaction that wrote to every table.
TEST(PostgresSchema, ConnectReturnsAtOnceWhileAWriterHoldsEveryTable) {
    const std::string conninfo = pg::fresh_store(pg::shared_server());
    {
        // The saved row matters: an UPDATE that matches no row locks no row, so the writer below
        // needs one in service_recipients to hold. The block closes this store before the writer
        // starts.
        PostgresRecipientRepository first = connect_or_fail(conninfo);
        ASSERT_EQ(first.save_recipient(recipient("octocat"), 0), 1);
    }
    pg::Session writer(conninfo);
    // BEGIN without a COMMIT keeps the table and row locks until the ROLLBACK at the end. Setting
    // a version to itself changes no value but still writes and locks the row, including the
    // schema version row that a connect has to read. A connect that asked for a conflicting lock,
    // for example to run DDL, would wait here.
    writer.run(
        "BEGIN; UPDATE service_recipients SET version = version; "
        "INSERT INTO service_orders (order_id, recipient_id, order_list, order_value) "
        "VALUES ('o', 'r', '{}', 0); "
        "INSERT INTO service_shipments (shipment_id, order_id, shipment_text, active, "
        "shipment_value) VALUES ('s', 'o', 't', true, 0); "
        "INSERT INTO service_conflict_notes (recipient_id, note_recipient_ids, fields, "
        "incoming_values, existing_values, messages) VALUES ('n', '{}', '{}', '{}', '{}', '{}'); "
        "UPDATE service_schema_version SET version = version");
    const auto started = std::chrono::steady_clock::now();
    // The timeout of 5 s and the limit of 1 s are kept apart on purpose: a connect held up by the
    // writer would run on towards 5 s, far beyond the limit, while a slow machine still has room
    // to pass.
    auto connected =
        PostgresRecipientRepository::connect(conninfo, {.timeout = std::chrono::seconds(5)});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    writer.run("ROLLBACK");
}

// Tables dropped under a live store stay dropped: calls say which are missing where, and no
// reconnect makes them anew.
TEST(PostgresSchema, DroppedTablesStayDroppedAndAreReported) {
    const std::string conninfo = pg::fresh_store(pg::shared_server());
    // The connection string ends in the schema's name and a closing quote. The name starts after
    // the last '=', and the length leaves out the '=' and the quote: for "search_path=abc'" the
    // '=' is at 11 and the size is 16, so 16 - 11 - 2 = 3 characters. Anything appended to the
    // string, such as another key, would break this.
    const std::string schema =
        conninfo.substr(conninfo.rfind('=') + 1, conninfo.size() - conninfo.rfind('=') - 2);
    PostgresRecipientRepository repository = connect_or_fail(conninfo);
    ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
    // Two tables go and the rest stay, so the message has to list exactly the missing ones and not
    // report the whole store as gone.
    pg::execute(conninfo, "DROP TABLE service_shipments, service_lookups");

    // The first call may meet the old plan; from then on each says what is gone.
    static_cast<void>(repository.find_recipient("octocat"));
    // The second round shows that the failure is stable: had the first one led to the tables being
    // created anew, the second would succeed or name fewer tables.
    for (int call = 0; call < 2; ++call) {
        const auto found = repository.find_recipient("octocat");
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind(), ServiceError::Kind::Unavailable);
        EXPECT_EQ(found.error().message(),
                  "find_recipient: the store's tables service_shipments, service_lookups are "
                  "missing from schema " +
                      schema + " (nothing was re-created; run migrate to create them anew)");
    }
    const auto connected = PostgresRecipientRepository::connect(conninfo);
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().message().find("service_shipments, service_lookups are missing"),
              std::string::npos);
    EXPECT_EQ(connected.error().remedy(), db::PostgresError::Remedy::FixConfiguration);
    // to_regclass gives NULL for a name that does not exist where a cast to regclass would raise
    // an error, so "t" here means that the table is still gone after the failed connect.
    EXPECT_EQ(pg::query(conninfo, "SELECT to_regclass('service_lookups') IS NULL"), "t");

    // This takes away the schema version table as well, leaving service_orders as the last of the
    // store's tables. The call below must still report missing tables although there is no version
    // row left to read.
    pg::execute(conninfo,
                "DROP TABLE service_recipients, service_conflict_notes, "
                "service_schema_version");
    const auto all_gone = repository.save_recipient(recipient("octocat"), 1);
    EXPECT_TRUE(starts_with(error_of(all_gone).value(), "save_recipient: the store's tables "))
        << error_of(all_gone).value();
    EXPECT_EQ(pg::query(conninfo, "SELECT to_regclass('service_recipients') IS NULL"), "t")
        << "a reconnect re-created the tables";
}

// An application role given the rights the README gives (usage of the schema, the rows of its
// tables, and default privileges for the tables its owner creates later) keeps working after
// migrate, run by the owner, adds tables and columns to an older store.
TEST(PostgresSchema, AnApplicationRoleKeepsItsRightsAcrossMigrate) {
    // Roles belong to the whole server and not to a schema, so their names carry the process id.
    // Each role gets its search_path as a role setting, which applies to sessions started later;
    // the connection strings below therefore need no more than the user.
    const std::string server = pg::shared_server();
    const std::string owner = "grants_owner_" + std::to_string(getpid());
    const std::string app = "grants_app_" + std::to_string(getpid());
    const std::string schema = owner + "_recipients";
    pg::execute(server, "CREATE ROLE " + owner + " LOGIN; CREATE ROLE " + app +
                            " LOGIN; CREATE SCHEMA " + schema + " AUTHORIZATION " + owner +
                            "; ALTER ROLE " + owner + " SET search_path = " + schema +
                            "; ALTER ROLE " + app + " SET search_path = " + schema);
    const std::string as_owner = server + " user=" + owner;
    const std::string as_app = server + " user=" + app;
    pg::execute(as_owner, std::string(pg::kFirstReleaseTables) + pg::kSecondReleaseStep);
    // GRANT ON ALL TABLES covers the tables that exist now. ALTER DEFAULT PRIVILEGES covers later
    // ones, but just those created by the role that runs it. It must therefore run as the owner,
    // the same role that runs migrate below; run by another role, it would leave tables added by
    // migrate closed to the application.
    pg::execute(as_owner, "GRANT USAGE ON SCHEMA " + schema + " TO " + app +
                              "; GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " +
                              schema + " TO " + app + "; ALTER DEFAULT PRIVILEGES IN SCHEMA " +
                              schema + " GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO " + app);

    pg::migrate_or_fail(as_owner);
    PostgresRecipientRepository store = connect_or_fail(as_app);
    ASSERT_EQ(store.find_recipient("octocat")->value().recipient.version, 7);
    // The application's rights are tried with an update, a delete and an insert. The versions go
    // 7, 8, then 9 after the erase although the save expects 0: the count goes on from the erased
    // recipient's 8, so a version number is not handed out twice for one id.
    EXPECT_EQ(store.save_recipient(recipient("octocat"), 7), 8);
    EXPECT_EQ(store.erase_recipient("octocat"), true);
    EXPECT_EQ(store.save_recipient(recipient("octocat"), 0), 9) << "the erased version is kept";
    EXPECT_TRUE(store.add_orders({{.order_id = "o9", .recipient_id = "octocat"}}, {}));
}

// Connect creates nothing, anywhere: tables missing from the path are an error that names the
// path and migrate, for an empty schema as for a role whose own schema ("$user") comes first on
// the default path while the tables stand in another schema the path does not name.
TEST(PostgresSchema, ConnectCreatesNothingAndSaysToRunMigrate) {
    const std::string server = pg::shared_server();
    const std::string empty = pg::fresh_schema(server);
    const std::string role = "own_schema_" + std::to_string(getpid());
    // Two schemas are made: one named after the role, which "$user" resolves to and which stays
    // empty, and one with "_recipients" added, which gets the tables. The role may use the second,
    // so the refusal below is about the path and not about rights.
    pg::execute(server, "CREATE ROLE " + role + " LOGIN; CREATE SCHEMA " + role +
                            " AUTHORIZATION " + role + "; CREATE SCHEMA " + role +
                            "_recipients; GRANT USAGE ON SCHEMA " + role + "_recipients TO " +
                            role);
    pg::migrate_or_fail(server + " options='-c search_path=" + role + "_recipients'");
    struct Case {
        const char* name;
        std::string conninfo;
        std::string path;
    };
    // The first path is cut out of the connection string, again without the '=' and the closing
    // quote. The second is the server's default as the setting is written, with "$user" not
    // replaced by the role's name, because that is what the message shows.
    const std::array cases = {
        Case{.name = "an empty schema",
             .conninfo = empty,
             .path = empty.substr(empty.rfind('=') + 1, empty.size() - empty.rfind('=') - 2)},
        Case{.name = "the role's own schema first on the default path",
             .conninfo = server + " user=" + role,
             .path = "\"$user\", public"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = PostgresRecipientRepository::connect(c.conninfo);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ServiceError::Kind::Unavailable);
        EXPECT_EQ(refused.error().remedy(), db::PostgresError::Remedy::FixConfiguration);
        EXPECT_EQ(refused.error().message(),
                  "connect: the store's tables are in no schema of the search_path (" + c.path +
                      "); nothing was created: run migrate to create them");
        // current_schemas(false) lists the schemas of the path that exist and leaves out the
        // implicit system ones. Counting there, as the same role, shows that the refused connect
        // left nothing behind in any place it could have chosen.
        EXPECT_EQ(pg::query(c.conninfo,
                            "SELECT count(*) FROM pg_class WHERE relname LIKE 'service%' "
                            "AND relnamespace = ANY (current_schemas(false)::regnamespace[])"),
                  "0");
    }
}

// With the default search_path "$user", public, the tables found once stay the tables: a schema
// named after the role, made later, changes nothing.
TEST(PostgresSchema, ASchemaMadeLaterOnTheSearchPathDoesNotMoveTheStore) {
    const std::string server = pg::shared_server();
    const std::string name = "user_path_" + std::to_string(getpid());
    pg::execute(server, "CREATE ROLE " + name + " LOGIN");
    // A database of its own gives this role a public schema that no other test's tables share.
    // Owning the database also lets the role create the schema further down.
    pg::execute(server, "CREATE DATABASE " + name + " OWNER " + name);
    const std::string as_role = server + " user=" + name + " dbname=" + name;

    pg::migrate_or_fail(as_role);
    PostgresRecipientRepository repository = connect_or_fail(as_role);
    ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
    // Confirms the starting point: no schema was named after the role when migrate ran, so "$user"
    // was skipped and the tables went to public.
    EXPECT_EQ(pg::query(as_role, "SELECT to_regclass('public.service_recipients') IS NOT NULL"),
              "t");
    // From here on "$user" resolves to this empty schema, ahead of public. A session that looked
    // up the first schema of the path again would now look in the wrong place.
    pg::execute(as_role, "CREATE SCHEMA " + name);

    pg::Session admin(server);
    // The sessions are picked by role name. The admin session runs as the server's own user and so
    // does not end itself.
    admin.run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + name +
              "'");
    // Both the call that finds its connection closed and a following one have to see the row in
    // public. An empty result without an error would be the sign that the store had moved to the
    // new schema.
    for (int call = 0; call < 2; ++call) {
        const auto found = repository.find_recipient("octocat");
        ASSERT_TRUE(found) << found.error();
        EXPECT_TRUE(*found) << "the reconnect went to the new schema";
    }
    PostgresRecipientRepository again = connect_or_fail(as_role);
    const auto found = again.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(pg::query(as_role, "SELECT to_regclass('" + name + ".service_recipients') IS NULL"),
              "t")
        << "a connect made tables in the new schema";
}

// A role whose default is synchronous_commit = off, and a WAL writer that waits ten seconds: the
// store's acknowledged saves are all there after an immediate stop.
TEST(PostgresDurability, AcknowledgedSavesSurviveACrashWhateverTheRolesDefault) {
    // A server of its own, because the test changes server-wide settings and stops it without a
    // shutdown, which would take other tests on a shared server down with it.
    pg::PrivateServer server;
    pg::execute(server.conninfo(),
                "CREATE ROLE relaxed LOGIN SUPERUSER; "
                "ALTER ROLE relaxed SET synchronous_commit = off");
    // With synchronous_commit off, a commit returns before its log record is on disk and the WAL
    // writer flushes it later; a long delay widens the window in which a crash loses it. ALTER
    // SYSTEM cannot run in a transaction block, so it is kept apart from the reload, which makes
    // the setting take effect.
    pg::execute(server.conninfo(), "ALTER SYSTEM SET wal_writer_delay = '10s'");
    pg::execute(server.conninfo(), "SELECT pg_reload_conf()");
    const std::string conninfo = server.conninfo() + " user=relaxed";
    // A control: a plain session of this role does have the setting off. If the saves below
    // survive, it is because the store asks for more than the role's default.
    EXPECT_EQ(pg::query(conninfo, "SHOW synchronous_commit"), "off");
    constexpr int kSaves = 30;
    {
        PostgresRecipientRepository repository = connect_or_fail(conninfo);
        for (int i = 0; i < kSaves; ++i) {
            ASSERT_EQ(repository.save_recipient(recipient("r" + std::to_string(i)), 0), 1);
        }
        ASSERT_TRUE(repository.add_orders({{.order_id = "o", .recipient_id = "r0"}}, {}));
        ASSERT_TRUE(repository.save_conflict_notes("r0", {{.message = "kept"}}));
        // The stop comes right after the last save and while the store is still connected. An
        // immediate stop writes no checkpoint, so what the restarted server holds is what recovery
        // finds in the log on disk.
        server.stop("immediate");
    }
    server.start();
    PostgresRecipientRepository repository = connect_or_fail(conninfo);
    for (int i = 0; i < kSaves; ++i) {
        const auto found = repository.find_recipient("r" + std::to_string(i));
        ASSERT_TRUE(found) << found.error();
        EXPECT_TRUE(*found) << "acknowledged save r" << i << " was lost";
    }
    EXPECT_EQ(repository.find_recipient("r0")->value().orders.size(), 1U);
    EXPECT_TRUE(repository.find_conflict_notes("r0")->has_value());
}

// A streaming replica serves lookups and refuses writes, saying where they go; a connection
// string naming both servers with target_session_attrs=read-write finds the primary.
TEST(PostgresReplicas, AStandbyServesReadsAndSendsWritesToThePrimary) {
    pg::PrivateServer primary;
    {
        PostgresRecipientRepository repository = connect_or_fail(primary.conninfo());
        ASSERT_TRUE(repository.add_orders(
            {{.order_id = "o1", .recipient_id = "octocat"}},
            {{.shipment_id = "s1", .order_id = "o1", .shipment_text = "t", .active = true}}));
        ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
        ASSERT_TRUE(repository.save_conflict_notes("octocat", {{.message = "n"}}));
    }
    pg::PrivateServer replica(pg::PrivateServer::ReplicaOf{primary});
    // The conflict note was the last write on the primary. A standby replays the log in order, so
    // once the note is visible the orders, shipments and recipient written before it are there
    // too.
    ASSERT_TRUE(pg::eventually([&] {
        return pg::query(replica.conninfo(), "SELECT count(*) FROM service_conflict_notes") == "1";
    }));

    // Connecting to a standby works at all because connect writes nothing; its checks have to get
    // by with reads.
    PostgresRecipientRepository standby = connect_or_fail(replica.conninfo());
    const auto found = standby.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->shipments.size(), 1U);
    EXPECT_TRUE(standby.find_conflict_notes("octocat")->has_value());
    EXPECT_EQ(api::recipient_snapshot(standby, "octocat")->display_name, "octo");
    EXPECT_TRUE(standby.ping());

    const std::string read_only = " (the server is a hot standby: send writes to the primary)";
    // Version 1 is the one stored, so this save would succeed on the primary. The refusal can
    // therefore come from the standby alone and not from a version conflict.
    const auto saved = standby.save_recipient(recipient("octocat"), 1);
    EXPECT_TRUE(starts_with(error_of(saved).value(), "save_recipient: server error 25006: "));
    EXPECT_TRUE(error_of(saved).value().message().ends_with(read_only)) << error_of(saved).value();
    // One refusal for each kind of write. The two save calls go through error_of to get at the
    // database error, while the others give it directly from error(). All must agree on kind,
    // remedy and SQLSTATE, so a caller can handle them in one place.
    const db::PostgresError refusals[] = {
        error_of(saved).value(),
        error_of(standby.save_merge({.recipient = recipient("octocat")}, 1)).value(),
        standby.save_conflict_notes("octocat", {}).error(),
        standby.add_orders({{.order_id = "o"}}, {}).error(),
        standby.erase_recipient("octocat").error(),
    };
    for (const db::PostgresError& refusal : refusals) {
        EXPECT_EQ(refusal.kind(), ServiceError::Kind::Unavailable);
        EXPECT_EQ(refusal.remedy(), db::PostgresError::Remedy::SendWritesToPrimary) << refusal;
        EXPECT_EQ(refusal.sqlstate(), "25006");
        EXPECT_FALSE(refusal.outcome_unknown()) << "the server refused it: nothing was stored";
        EXPECT_NE(refusal.message().find(": server error 25006: "), std::string::npos) << refusal;
        EXPECT_TRUE(refusal.message().ends_with(read_only)) << refusal;
    }

    // The merge loop gives up on a standby after its first save: no retry can make it writable.
    const std::uint64_t before = standby.round_trips();
    const auto merged =
        api::merge_and_save(standby, "octocat", octocat_providers,
                            {.max_attempts = 100, .max_time = std::chrono::seconds(30)});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().remedy(), db::PostgresError::Remedy::SendWritesToPrimary);
    EXPECT_EQ(standby.round_trips() - before, 2U) << "one read and one save";

    // The standby is named first on purpose. libpq tries the hosts in order, and
    // target_session_attrs=read-write makes it pass over one that accepts no writes; without that
    // key the session would end up on the standby.
    PostgresRecipientRepository writer =
        connect_or_fail("host=" + replica.dir() + "," + primary.dir() +
                        " user=postgres dbname=postgres target_session_attrs=read-write");
    // Expecting version 1 and getting 2 also proves that none of the writes refused above reached
    // the primary.
    EXPECT_EQ(writer.save_recipient(recipient("octocat"), 1), 2);
}

// A server (here: a role) whose transactions are read-only by default: reads work, writes say
// the server is read-only.
TEST(PostgresReplicas, AReadOnlyServerServesReadsAndRefusesWrites) {
    const pg::AppSchema schema = pg::application_schema(pg::shared_server());
    {
        PostgresRecipientRepository owner = connect_or_fail(schema.owner_conninfo);
        ASSERT_EQ(owner.save_recipient(recipient("octocat"), 0), 1);
    }
    const std::string role = schema.schema + "_reader";
    // The role gets the full rights of an application, so the refused save below is due to its
    // read-only default and not to a missing permission, which would carry another SQLSTATE and
    // another remedy.
    pg::execute(pg::shared_server(), "CREATE ROLE " + role + " LOGIN; ALTER ROLE " + role +
                                         " SET default_transaction_read_only = on; " +
                                         pg::application_grants(schema.schema, role));
    PostgresRecipientRepository repository = connect_or_fail(
        pg::shared_server() + " user=" + role + " options='-c search_path=" + schema.schema + "'");
    const auto found = repository.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    const auto saved = repository.save_recipient(recipient("octocat"), 1);
    EXPECT_TRUE(starts_with(error_of(saved).value(), "save_recipient: server error 25006: "));
    // The SQLSTATE is the same as on a standby, but the added words differ: this server is not a
    // hot standby, so the message says just that it is read-only.
    EXPECT_TRUE(error_of(saved).value().message().ends_with(
        " (the server is read-only: send writes to the primary)"))
        << error_of(saved).value();
    EXPECT_EQ(error_of(saved).value().remedy(), db::PostgresError::Remedy::SendWritesToPrimary);
}

// Each kind of failure in the form callers and log searches rely on: the operation, then the
// SQLSTATE and the server's words, or what failed on the way.
TEST(PostgresMessages, NameTheOperationAndWhatFailed) {
    const pg::AppSchema schema = pg::application_schema(pg::shared_server());
    const std::string role = schema.schema + "_norights";
    // The role can read the schema version table and nothing else. That is enough for connect to
    // pass its checks, so the missing right shows up in the first real call, where the test wants
    // it.
    pg::execute(pg::shared_server(), "CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA " +
                                         schema.schema + " TO " + role + "; GRANT SELECT ON " +
                                         schema.schema + ".service_schema_version TO " + role);
    PostgresRecipientRepository no_rights = connect_or_fail(
        pg::shared_server() + " user=" + role + " options='-c search_path=" + schema.schema + "'");
    EXPECT_EQ(no_rights.find_conflict_notes("octocat").error(),
              db::PostgresError(ServiceError::Kind::Unavailable,
                                "find_conflict_notes: server error 42501: permission denied for "
                                "table service_conflict_notes",
                                db::PostgresError::Remedy::FixConfiguration, "42501"));

    // Where a key is unknown, the message names the key but not its value. In the quoted password
    // the escaped quote does not end the value, so "p=1" inside it is still password text and the
    // key to name is "prot", not "p". In the URI, the '@' inside the password ends the user
    // information too early, which is why the message asks for percent-encoding.
    const struct {
        const char* conninfo;
        const char* message;
    } refusals[] = {
        {"host=/nonexistent-folder 'unterminated",
         "connect: the connection string could not be parsed"},
        {"postgresql://u:pa@ss@localhost/db",
         "connect: the connection string is malformed in its user information: percent-encode "
         "'@' and '/' in the password"},
        {"host=a port=54x32", "connect: the connection string is malformed at its port"},
        {"host=/tmp prot=5432",
         "connect: the connection string could not be parsed: it names an unknown key prot"},
        {"postgresql:///db?host=/tmp&sslmod=require",
         "connect: the connection string could not be parsed: it names an unknown key sslmod"},
        // A word without '=' may be a value: nothing is named.
        {"host=/tmp hunter2", "connect: the connection string could not be parsed"},
        {"password='it\\'s p=1' prot=1",
         "connect: the connection string could not be parsed: it names an unknown key prot"},
        {"host=pa@ss", "connect: the connection string is malformed at its host"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.conninfo);
        // The expected error is built without a SQLSTATE: these failures lie in the connection
        // string, and no server's reply is behind them.
        EXPECT_EQ(PostgresRecipientRepository::connect(refusal.conninfo).error(),
                  db::PostgresError(ServiceError::Kind::Unavailable, refusal.message,
                                    db::PostgresError::Remedy::FixConfiguration));
    }

    // A reply of another shape than the statement promises: a version column of another type.
    const std::string odd = pg::fresh_schema(pg::shared_server());
    ASSERT_TRUE(PostgresRecipientRepository::migrate(odd));
    // The schema version row is left as migrate wrote it, so connect still accepts the store and
    // the changed type is met by the lookup. The inserted row is needed as well, since the lookup
    // must have something to read.
    pg::execute(odd,
                "ALTER TABLE service_recipients ALTER COLUMN version TYPE integer; "
                "INSERT INTO service_recipients (recipient_id, missing_fields, "
                "discrepancy_warning, version, list_1, list_2) "
                "VALUES ('octocat', '{}', false, 1, '{}', '{}')");
    PostgresRecipientRepository repository = connect_or_fail(odd);
    EXPECT_EQ(repository.find_recipient("octocat").error(),
              ServiceError(ServiceError::Kind::Unavailable,
                           "find_recipient: the server's reply could not be read"));
}

// No message carries the password, in whole or in part, and none is altered to hide it: each
// is exactly what the same string with another password gives.
TEST(PostgresMessages, NeverCarryThePasswordAndKeepLibpqsWordsWhole) {
    // A folder that does not exist makes connections through it fail without a server, in a way
    // that does not vary between the two attempts compared below.
    const std::string socket = "/nonexistent-folder";
    const std::string server = pg::shared_server();
    // The connection string is a function of the password, so that the test can build the same
    // string twice with nothing but the password changed.
    struct Case {
        std::string label;
        std::function<std::string(const std::string& password)> conninfo;
        std::string password;
        bool random = false;  // no part of it may show (a word like "server" shows anyway)
    };
    std::vector<Case> cases;
    // These are words that error messages contain anyway. Hiding the password by replacing its
    // text would damage the message, for example each "server" in it, and the comparison below
    // would show it. The lambdas capture by value because they outlive the loop's variables.
    for (const std::string password : {"x", "on", "server", "connect", "timeout"}) {
        cases.push_back({"key=value, no server: " + password,
                         [=](const std::string& p) {
                             return cat({"host=", socket, " user=postgres password=", p});
                         },
                         password});
        // The user name equals the password, so a message that names the user rightly holds the
        // same word. Just the password follows p; the user stays fixed, so the two messages must
        // still be equal.
        cases.push_back({"user named like the password: " + password,
                         [=](const std::string& p) {
                             return cat({server, " user=", password, " password=", p});
                         },
                         password});
        cases.push_back({"missing database: " + password,
                         [=](const std::string& p) {
                             return cat({server, " dbname=", password, "_db password=", p});
                         },
                         password});
    }
    // A fixed seed makes every run try the same passwords, so a failure can be repeated.
    std::mt19937 random(20261220);
    const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@/:?#";
    // Each of the five characters has a meaning in a URI and is left unescaped here, so the
    // password may be split and a piece of it be read as a host, port, database or parameter. Five
    // characters, four passwords and two URI forms give 40 random cases, next to 15 from the plain
    // words.
    for (const char special : std::string("@/:?#")) {
        for (int n = 0; n < 4; ++n) {
            std::string password;
            for (int i = 0; i < 16; ++i) {
                password += alphabet[random() % alphabet.size()];
            }
            // Overwrites one of the 16 places, so the password holds the chosen character for
            // certain; the alphabet may have put in others as well.
            password[static_cast<std::size_t>(random() % 16)] = special;
            cases.push_back({std::string("URI with ") + special + ": " + password,
                             [=](const std::string& p) {
                                 return cat({"postgresql://postgres:", p, "@localhost:1/postgres"});
                             },
                             password, true});
            cases.push_back({std::string("URI over a socket with ") + special + ": " + password,
                             [=](const std::string& p) {
                                 // The host is left empty after the '@' and given as a parameter
                                 // instead, which takes the parser along another way than the form
                                 // with a host and port.
                                 return cat({"postgresql://postgres:", p, "@/nodb?host=", socket});
                             },
                             password, true});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto refused = PostgresRecipientRepository::connect(c.conninfo(c.password));
        ASSERT_FALSE(refused);
        const std::string& message = refused.error().message();
        // Stars would mean that the message had been masked, which itself tells a reader where the
        // password stood.
        EXPECT_EQ(message.find("***"), std::string::npos) << message;
        if (c.random) {
            // Checks every run of four characters: for 16 characters the start goes from 0 to 12,
            // which makes 13 pieces. Shorter pieces could match ordinary words of the message by
            // chance.
            for (std::size_t at = 0; at + 4 <= c.password.size(); ++at) {
                EXPECT_EQ(message.find(c.password.substr(at, 4)), std::string::npos)
                    << message << " holds " << c.password.substr(at, 4);
            }
        }
        // Another password of the same shape: its letters and digits changed, the rest kept.
        std::string other = c.password;
        // Each letter or digit becomes 'Q', and a 'Q' becomes 'R', so every one of them changes:
        // "a@Q1" turns into "Q@RQ". Length and special characters stay, so the string is split at
        // the same places and any difference in the message must come from password text. The cast
        // is needed because isalnum is undefined for negative char values.
        for (char& ch : other) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? (ch == 'Q' ? 'R' : 'Q') : ch;
        }
        const auto with_other = PostgresRecipientRepository::connect(c.conninfo(other));
        ASSERT_FALSE(with_other);
        EXPECT_EQ(message, with_other.error().message()) << "the message depends on the password";
    }
}

}  // namespace

// What a program does about an error is in its fields: a session the server refuses for its
// settings (a password, a database, a role that may not log in), a right or the tables missing,
// each says FixConfiguration with the server's SQLSTATE, and the merge loop stops at once.
TEST(PostgresRemedies, RefusalsOfTheSettingsSayFixConfiguration) {
    pg::PrivateServer server;
    pg::execute(server.conninfo(),
                "CREATE ROLE with_password LOGIN PASSWORD 'right'; CREATE ROLE no_login; "
                "CREATE ROLE no_insert LOGIN");
    {
        // Password authentication for one role, ahead of the trust lines.
        const std::string hba = server.dir() + "/data/pg_hba.conf";
        std::ifstream in(hba);
        const std::string rest((std::istreambuf_iterator<char>(in)), {});
        // The old content was read in full before this line, since opening the file for writing
        // empties it. The server takes the first line that matches, so the new one has to stand in
        // front. The temporary stream is closed at the end of the statement, which puts the text
        // in the file before the reload reads it.
        std::ofstream(hba) << "local all with_password scram-sha-256\n" << rest;
        pg::execute(server.conninfo(), "SELECT pg_reload_conf()");
    }
    // One case for each setting that can be wrong: the password, the database, a role made without
    // LOGIN and a role that does not exist. The last two share a SQLSTATE, so a caller cannot tell
    // them apart by it.
    const struct {
        std::string conninfo;
        const char* sqlstate;
    } refusals[] = {
        {server.conninfo() + " user=with_password password=wrong", "28P01"},
        {server.conninfo() + " dbname=no_such_database", "3D000"},
        {server.conninfo() + " user=no_login", "28000"},
        {server.conninfo() + " user=no_such_role", "28000"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.conninfo);
        const auto connected = PostgresRecipientRepository::connect(refusal.conninfo);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), ServiceError::Kind::Unavailable);
        EXPECT_EQ(connected.error().remedy(), db::PostgresError::Remedy::FixConfiguration)
            << connected.error();
        EXPECT_EQ(connected.error().sqlstate(), refusal.sqlstate) << connected.error();
        // The code belongs in sqlstate() and not in the text. "LOCATION" is a line of libpq's
        // verbose error format; finding it would mean that the format used to obtain the code had
        // leaked into the message.
        EXPECT_EQ(connected.error().message().find(refusal.sqlstate), std::string::npos)
            << "the words stay as libpq gives them: " << connected.error();
        EXPECT_EQ(connected.error().message().find("LOCATION"), std::string::npos);
    }
    // The same role gets in with the right password, so the 28P01 above was about the password.
    // That the wrong one was refused shows in turn that the new authentication line is in force.
    EXPECT_EQ(pg::query(server.conninfo() + " user=with_password password=right", "SELECT 1"), "1");

    ASSERT_TRUE(PostgresRecipientRepository::migrate(server.conninfo()));
    // Reading is allowed and writing is not, so the merge loop gets through its read and is
    // refused at the save, which gives the two round trips counted below.
    pg::execute(server.conninfo(), "GRANT SELECT ON ALL TABLES IN SCHEMA public TO no_insert");
    PostgresRecipientRepository reader = connect_or_fail(server.conninfo() + " user=no_insert");
    const std::uint64_t before = reader.round_trips();
    const auto started = std::chrono::steady_clock::now();
    const auto merged =
        api::merge_and_save(reader, "octocat", octocat_providers,
                            {.max_attempts = 100, .max_time = std::chrono::seconds(30)});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(),
              db::PostgresError(ServiceError::Kind::Unavailable,
                                "save_merge: server error 42501: permission denied for table "
                                "service_recipients",
                                db::PostgresError::Remedy::FixConfiguration, "42501"));
    EXPECT_EQ(reader.round_trips() - before, 2U) << "one read and one save";
    // The loop may take up to 30 seconds, so ending within one shows that it did not wait and try
    // again.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // A statement the server refused leaves the session as it was: no reconnect follows.
    const std::uint64_t after_refusal = reader.round_trips();
    EXPECT_TRUE(reader.find_recipient("octocat"));
    EXPECT_EQ(reader.round_trips() - after_refusal, 1U);

    pg::execute(server.conninfo(), "DROP TABLE service_lookups");
    // This is the first call after the drop, whose wording the test of dropped tables leaves open,
    // so the remedy alone is checked here.
    const auto gone = reader.find_recipient("octocat");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().remedy(), db::PostgresError::Remedy::FixConfiguration) << gone.error();
}

// A search_path that names no schema that exists leaves migrate nowhere to create the tables.
TEST(PostgresSchema, MigrateWithNoSchemaOnThePathSaysSo) {
    // The server accepts a search_path that names a missing schema, so the session opens normally
    // and the problem first shows when there is no schema to create tables in.
    const auto migrated = PostgresRecipientRepository::migrate(
        pg::shared_server() + " options='-c search_path=no_such_schema'");
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(),
              db::PostgresError(ServiceError::Kind::Unavailable,
                                "migrate: no schema of the search_path exists to create the "
                                "store's tables in",
                                db::PostgresError::Remedy::FixConfiguration));
}

// A timeout the server's settings cannot hold, or that the deadline arithmetic could overflow,
// is refused before anything is sent; the longest the server takes works.
TEST(PostgresOptions, TimeoutsOutOfRangeAreRefusedNamingThem) {
    using std::chrono::milliseconds;
    // The values sit on both sides of the range 1 to 2147483647, the largest 32-bit signed
    // integer. The addition is done on a 64-bit value because it would overflow as an int. The
    // extremes are there for the arithmetic: milliseconds::max() cannot be turned into nanoseconds
    // without overflow.
    const milliseconds refused[] = {milliseconds(0), milliseconds(-1),
                                    milliseconds(std::int64_t{2147483647} + 1), milliseconds::max(),
                                    milliseconds::min()};
    for (const milliseconds timeout : refused) {
        SCOPED_TRACE(timeout.count());
        const std::string range = " ms is out of range: give one from 1 ms to 2147483647 ms";
        const auto connected =
            PostgresRecipientRepository::connect(pg::shared_server(), {.timeout = timeout});
        ASSERT_FALSE(connected);
        EXPECT_EQ(
            connected.error(),
            db::PostgresError(ServiceError::Kind::Unavailable,
                              "connect: the timeout of " + std::to_string(timeout.count()) + range,
                              db::PostgresError::Remedy::FixConfiguration));
        // Migrate takes the same option by its own way in, so it is checked for the same refusal
        // under its own name.
        const auto migrated =
            PostgresRecipientRepository::migrate(pg::shared_server(), {.timeout = timeout});
        ASSERT_FALSE(migrated);
        EXPECT_TRUE(migrated.error().message().starts_with("migrate: the timeout of "))
            << migrated.error();
    }
    // The upper limit, nearly 25 days, must work in practice: a ping and a save show that neither
    // the server's setting nor the deadline computed from it goes wrong.
    PostgresRecipientRepository longest = connect_or_fail(pg::fresh_store(pg::shared_server()),
                                                          {.timeout = milliseconds(2147483647)});
    EXPECT_TRUE(longest.ping());
    EXPECT_EQ(longest.save_recipient(recipient("octocat"), 0), 1);
}

// A primary that streams to a standby without waiting for it says so at connect; once the standby
// is synchronous it does not, and merge-loop writers then lose no acknowledged version when the
// primary dies at once and the standby is promoted.
TEST(PostgresFailover, WithASynchronousStandbyAPromotionLosesNoAcknowledgedSave) {
    pg::PrivateServer primary;
    ASSERT_TRUE(PostgresRecipientRepository::migrate(primary.conninfo()));
    pg::PrivateServer replica(pg::PrivateServer::ReplicaOf{primary});
    // Waits until the primary sees the standby streaming. A connection made earlier could find no
    // standby at all and so report no risk.
    ASSERT_TRUE(pg::eventually([&] {
        return pg::query(primary.conninfo(),
                         "SELECT count(*) FROM pg_stat_replication WHERE "
                         "state = 'streaming'") == "1";
    }));
    // The risk is taken at connect, so each check in this test opens a new connection; one opened
    // before the settings changed would not do. The result is copied, since the store it came from
    // is gone at the end of the line.
    const auto risk = connect_or_fail(primary.conninfo()).failover_risk();
    ASSERT_TRUE(risk);
    EXPECT_NE(risk->find("streams to 1 standby(s) and none is synchronous"), std::string::npos)
        << *risk;
    EXPECT_FALSE(connect_or_fail(replica.conninfo()).failover_risk())
        << "a standby streams to none";

    // '*' lets any standby count as synchronous. The reload is not enough to go on: until the
    // primary lists the standby as 'sync', commits may still return without waiting for it, and a
    // promotion could lose them.
    pg::execute(primary.conninfo(), "ALTER SYSTEM SET synchronous_standby_names = '*'");
    pg::execute(primary.conninfo(), "SELECT pg_reload_conf()");
    ASSERT_TRUE(pg::eventually([&] {
        return pg::query(primary.conninfo(),
                         "SELECT count(*) FROM pg_stat_replication WHERE "
                         "sync_state = 'sync'") == "1";
    }));
    EXPECT_FALSE(connect_or_fail(primary.conninfo()).failover_risk());

    constexpr int kWriters = 4;
    // One slot for each writer, written by that thread alone and read after the join, so no lock
    // is needed. A slot left at 0 means that nothing was acknowledged, which the check after the
    // promotion reports.
    std::array<std::int64_t, kWriters> acknowledged{};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string id = "w" + std::to_string(w);
            // Each writer has a store of its own and an id of its own, so versions grow without
            // conflicts between writers. If the connect fails, the thread just ends and its slot
            // stays 0.
            auto repository = PostgresRecipientRepository::connect(
                primary.conninfo(), {.timeout = std::chrono::seconds(2)});
            if (!repository) {
                return;
            }
            while (!stop) {
                // Failures are expected once the primary is gone and are not counted. The short
                // limits on attempts and time bring the loop back to the stop flag soon after the
                // server dies, so that the join does not hang.
                const auto saved = api::merge_and_save(
                    *repository, id,
                    [&] {
                        return sync::MergeInput{.github = {.github_id = "g", .github_login = id}};
                    },
                    {.max_attempts = 3, .max_time = std::chrono::milliseconds(500)});
                if (saved) {
                    // With a single writer for the id, each acknowledged version is higher than
                    // the last, so overwriting keeps the highest.
                    acknowledged[static_cast<std::size_t>(w)] = *saved;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The primary dies before the stop flag is set, so writers are still saving at that moment.
    // The other order would let them finish first, and no save could be caught halfway.
    primary.stop("immediate");
    stop = true;
    for (std::thread& writer : writers) {
        writer.join();
    }
    // pg_promote waits for the promotion to finish by default and returns true when it has, so the
    // store opened next meets a server that has left recovery.
    EXPECT_EQ(pg::query(replica.conninfo(), "SELECT pg_promote()"), "t");
    PostgresRecipientRepository promoted = connect_or_fail(replica.conninfo());
    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE(w);
        const auto highest = acknowledged[static_cast<std::size_t>(w)];
        EXPECT_GT(highest, 0) << "the writer saved nothing";
        const auto found = promoted.find_recipient("w" + std::to_string(w));
        ASSERT_TRUE(found) << found.error();
        // A recipient that is not there counts as version 0, which fails the comparison below
        // because the highest acknowledged version must be above 0.
        const std::int64_t stored = *found ? (**found).recipient.version : 0;
        // The stored version may be higher than the acknowledged one: a save can reach the standby
        // although the primary died before answering. With 41 acknowledged, 41 or 42 is fine and
        // 40 is a loss.
        EXPECT_GE(stored, highest) << "an acknowledged save was lost in the promotion";
    }
}
