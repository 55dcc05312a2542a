// The pool a service's threads share, and the hook on every call: the merge loop across many
// threads and few sessions, sessions that outlive a server restart, a pool destroyed under running
// calls, the hook told of every call once (and nothing it throws escaping), and sessions named in
// pg_stat_activity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/version.hpp"
#include "service_postgres.hpp"
#include "support/postgres_support.hpp"

namespace {

using namespace service;
using namespace std::chrono_literals;
using db::PostgresError;
using db::PostgresRecipientPool;
using db::PostgresRecipientRepository;
using Clock = std::chrono::steady_clock;
namespace pg = support::postgres;

PostgresRecipientPool pool_or_fail(const std::string& conninfo, db::PostgresPoolOptions options) {
    auto pool = PostgresRecipientPool::connect(conninfo, std::move(options));
    if (!pool) {
        throw std::runtime_error("could not make the pool: " + debug_string(pool.error()));
    }
    return std::move(*pool);
}

std::string unique_name(std::string_view what) {
    static std::atomic<int> counter{0};
    return std::string(what) + "_" + std::to_string(getpid()) + "_" +
           std::to_string(counter.fetch_add(1));
}

// A session of another client holding the recipient's row, so that a save of it waits.
struct RowLock {
    explicit RowLock(const std::string& conninfo, const std::string& id) : session(conninfo) {
        session.run("BEGIN; SELECT FROM service_recipients WHERE recipient_id = '" + id +
                    "'::bytea FOR UPDATE");
    }
    pg::Session session;
};

// 64 threads merge into 32 ids through a pool of 8: every acknowledged version is distinct and
// the last of each id is the one stored (nothing lost, nothing doubled), and the server never
// sees more than 8 of the pool's sessions.
TEST(PostgresPoolUse, SixtyFourMergingThreadsShareEightSessionsLosingNothing) {
    constexpr int kThreads = 64;
    constexpr int kIds = 32;
    constexpr int kMergesEach = 6;
    const std::string name = unique_name("pool_cap");
    const std::string conninfo = pg::fresh_store(pg::shared_server());
    const PostgresRecipientPool pool =
        pool_or_fail(conninfo, {.max_connections = 8, .connection = {.application_name = name}});

    std::atomic<bool> done{false};
    std::atomic<int> most_sessions{0};
    std::atomic<std::size_t> most_open{0};
    std::thread watcher([&] {
        pg::Session admin(pg::shared_server());
        while (!done) {
            const int sessions = std::stoi(admin.run(
                "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name + "'"));
            most_sessions = std::max(most_sessions.load(), sessions);
            most_open = std::max(most_open.load(), pool.stats().open);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::mutex mutex;
    std::map<std::string, std::vector<std::int64_t>> acknowledged;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string id = "id-" + std::to_string(t % kIds);
            for (int m = 0; m < kMergesEach; ++m) {
                const auto providers = [&] {
                    return sync::MergeInput{
                        .github = {.github_id = id, .github_login = id},
                        .shopify_customer = {.customer_id =
                                                 std::to_string(t) + "-" + std::to_string(m)}};
                };
                const auto saved = api::merge_and_save(pool, id, providers,
                                                       {.max_attempts = 1000, .max_time = 60s});
                if (!saved) {
                    ++failures;
                    ADD_FAILURE() << saved.error();
                    continue;
                }
                const std::lock_guard lock(mutex);
                acknowledged[id].push_back(*saved);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    done = true;
    watcher.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(most_sessions.load(), 8);
    EXPECT_GE(most_sessions.load(), 1);
    EXPECT_LE(most_open.load(), 8U);
    for (auto& [id, versions] : acknowledged) {
        SCOPED_TRACE(id);
        std::ranges::sort(versions);
        EXPECT_EQ(std::ranges::adjacent_find(versions), versions.end()) << "a version twice";
        const auto stored = pool.find_recipient(id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->recipient.version, versions.back());
        EXPECT_EQ(versions.size(), static_cast<std::size_t>(versions.back()))
            << "an acknowledged version was lost";
    }
    EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kIds));
}

// Sessions that sat idle through a restart of the server cost no failed read: each is found
// closed, or checked, and replaced within the call.
TEST(PostgresPoolUse, ReadsSucceedRightAfterAServerRestart) {
    pg::PrivateServer server;
    const PostgresRecipientPool pool =
        pool_or_fail(server.conninfo(), {.max_connections = 4, .check_after_idle = 50ms});
    ASSERT_EQ(pool.save_recipient({.recipient_id = "octocat"}, 0), 1);
    const auto read_everywhere = [&] {
        std::atomic<int> failed{0};
        std::vector<std::thread> readers;
        readers.reserve(4);
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    const auto found = pool.find_recipient("octocat");
                    if (!found || !*found) {
                        ++failed;
                        ADD_FAILURE() << (found ? "not found" : debug_string(found.error()));
                    }
                }
            });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        return failed.load();
    };
    EXPECT_EQ(read_everywhere(), 0);
    EXPECT_GE(pool.stats().open, 1U);
    for (const std::string_view mode : {"fast", "immediate"}) {
        SCOPED_TRACE(mode);
        server.stop(mode);
        server.start();
        std::this_thread::sleep_for(100ms);  // past check_after_idle, for some of them
        EXPECT_EQ(read_everywhere(), 0);
    }
}

// A pool destroyed while calls run on other threads: the calls finish on their sessions and
// touch nothing freed (the sanitizer builds check that), and the sessions are closed after.
TEST(PostgresPoolUse, DestroyingAPoolUnderRunningCallsIsSafe) {
    const std::string name = unique_name("pool_gone");
    const std::string conninfo = pg::fresh_store(pg::shared_server());
    {
        PostgresRecipientRepository setup = pg::connect_or_fail(conninfo);
        ASSERT_EQ(setup.save_recipient({.recipient_id = "held"}, 0), 1);
    }
    std::optional<PostgresRecipientPool> pool = pool_or_fail(
        conninfo, {.max_connections = 3, .connection = {.timeout = 2s, .application_name = name}});
    std::optional<RowLock> lock(std::in_place, conninfo, "held");
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    callers.reserve(2);
    for (int c = 0; c < 2; ++c) {
        callers.emplace_back([&, pool_ref = &*pool] {
            const auto saved = pool_ref->save_recipient({.recipient_id = "held"}, 1);
            static_cast<void>(saved);
            ++returned;
        });
    }
    ASSERT_TRUE(pg::eventually([&] { return pool->stats().in_use == 2; }));
    pool.reset();
    lock.reset();  // the calls go on and finish
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(returned.load(), 2);
    pg::Session admin(pg::shared_server());
    EXPECT_TRUE(pg::eventually([&] {
        return admin.run("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name +
                         "'") == "0";
    })) << "a session outlived the pool";
}

// Every call of a repository and of a pool is reported once, with its operation, its error
// (none for a version conflict, which is flagged), its round trips and its time; a hook that
// throws changes no result.
TEST(PostgresCallHook, SeesEveryCallOnceAndNothingItThrowsEscapes) {
    const std::string conninfo = pg::fresh_store(pg::shared_server());
    struct Seen {
        std::string operation;
        bool error;
        bool conflict;
        std::uint64_t round_trips;
        std::chrono::nanoseconds duration;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    const auto hook = [&](const db::PostgresCall& call) {
        const std::lock_guard lock(mutex);
        seen.push_back({std::string(call.operation), call.error != nullptr, call.version_conflict,
                        call.round_trips, call.duration});
    };
    PostgresRecipientRepository repository =
        pg::connect_or_fail(conninfo, {.timeout = 300ms, .on_call = hook});
    const PostgresRecipientPool pool = pool_or_fail(
        conninfo, {.max_connections = 2, .connection = {.timeout = 300ms, .on_call = hook}});
    const std::vector<std::string> expected = {
        "save_recipient:ok", "save_recipient:conflict", "save_merge:ok", "save_conflict_notes:ok",
        "find_recipient:ok", "find_conflict_notes:ok",  "add_orders:ok", "erase_recipient:ok",
        "ping:ok",           "find_recipient:error"};
    const auto exercise = [&](auto& store, const std::string& id) {
        EXPECT_EQ(store.save_recipient({.recipient_id = id}, 0), 1);
        EXPECT_FALSE(store.save_recipient({.recipient_id = id}, 5));
        EXPECT_EQ(store.save_merge({.recipient = {.recipient_id = id}}, 1), 2);
        EXPECT_TRUE(store.save_conflict_notes(id, {}));
        EXPECT_TRUE(store.find_recipient(id));
        EXPECT_TRUE(store.find_conflict_notes(id));
        EXPECT_TRUE(store.add_orders({{.order_id = "o-" + id, .recipient_id = id}}, {}));
        EXPECT_EQ(store.erase_recipient(id), true);
        EXPECT_TRUE(store.ping());
        pg::Session locker(conninfo);
        locker.run("BEGIN; LOCK TABLE service_recipients IN ACCESS EXCLUSIVE MODE");
        EXPECT_FALSE(store.find_recipient(id));
        locker.run("ROLLBACK");
    };
    for (const bool through_pool : {false, true}) {
        SCOPED_TRACE(through_pool ? "pool" : "repository");
        {
            const std::lock_guard lock(mutex);
            seen.clear();
        }
        if (through_pool) {
            exercise(pool, "pooled");
        } else {
            exercise(repository, "alone");
        }
        const std::lock_guard lock(mutex);
        std::vector<std::string> got;
        for (const Seen& call : seen) {
            got.push_back(call.operation + ":" +
                          (call.error ? "error" : (call.conflict ? "conflict" : "ok")));
            EXPECT_GE(call.round_trips, 1U) << call.operation;
            EXPECT_GT(call.duration.count(), 0) << call.operation;
        }
        EXPECT_EQ(got, expected);
    }

    PostgresRecipientRepository throwing = pg::connect_or_fail(
        conninfo, {.on_call = [](const db::PostgresCall&) { throw std::runtime_error("no"); }});
    EXPECT_EQ(throwing.save_recipient({.recipient_id = "thrown"}, 0), 1);
    EXPECT_TRUE(throwing.find_recipient("thrown").value());
}

// The store's sessions carry an application_name: the library's name and version, the one the
// options give, or the one the connection string gives, which wins.
TEST(PostgresCallHook, SessionsAreNamedInPgStatActivity) {
    const std::string conninfo = pg::fresh_store(pg::shared_server());
    pg::Session admin(pg::shared_server());
    const auto count = [&](const std::string& name) {
        return admin.run("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name +
                         "'");
    };
    const std::string from_options = unique_name("from_options");
    const std::string from_string = unique_name("from_string");
    PostgresRecipientRepository named =
        pg::connect_or_fail(conninfo, {.application_name = from_options});
    EXPECT_EQ(count(from_options), "1");
    PostgresRecipientRepository overridden = pg::connect_or_fail(
        conninfo + " application_name=" + from_string, {.application_name = from_options});
    EXPECT_EQ(count(from_string), "1");
    EXPECT_EQ(count(from_options), "1");
    const std::string before = count("service " SERVICE_VERSION_STRING);
    PostgresRecipientRepository plain = pg::connect_or_fail(conninfo);
    EXPECT_GT(std::stoi(count("service " SERVICE_VERSION_STRING)), 0) << before;
}

// A pool that cannot work fails when it is made, not on its first request.
TEST(PostgresPoolUse, AMisconfiguredPoolFailsAtStart) {
    const auto none = PostgresRecipientPool::connect(pg::fresh_store(pg::shared_server()),
                                                     {.max_connections = 0});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().remedy(), PostgresError::Remedy::FixConfiguration);
    const auto empty = PostgresRecipientPool::connect(pg::fresh_schema(pg::shared_server()));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().remedy(), PostgresError::Remedy::FixConfiguration);
    EXPECT_NE(empty.error().message().find("run migrate"), std::string::npos) << empty.error();
}

}  // namespace
