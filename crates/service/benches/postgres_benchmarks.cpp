// The PostgreSQL store against the floor of any operation on a server: one round trip, timed as
// a bare prepared `SELECT 1` on a connection of its own to the same server. Each call is made
// alone on an idle connection, after a pause, as sporadic requests arrive; the store's call and
// the baseline alternate, and each benchmark reports their medians, the ratio of the medians and
// the store's round trips per call. The measuring thread and the server run on cores of their
// own (--unpinned leaves both to the scheduler). The program starts its own server, with its
// data on a RAM disk where there is one, so that a durable commit's disk flush does not drown
// what the store costs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/postgres/codec.hpp"
#include "service.hpp"
#include "service_postgres.hpp"
#include "support/scenarios.hpp"

#ifndef SERVICE_BENCH_POSTGRES_SCRIPT
#error "SERVICE_BENCH_POSTGRES_SCRIPT must name postgres_server.sh"
#endif

namespace {

using namespace service;
using Clock = std::chrono::steady_clock;

std::string server_dir;  // set once by main, before any benchmark runs
bool smoke = false;      // set once by main: small tables and short phases
bool unpinned = false;   // set once by main: client and server where the scheduler puts them

int script(const std::string& action) {
    const std::string command =
        "bash '" SERVICE_BENCH_POSTGRES_SCRIPT "' " + action + " '" + server_dir + "'";
    return std::system(command.c_str());  // NOLINT(cert-env33-c,concurrency-mt-unsafe)
}

// Ends the program after removing its server.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "postgres_benchmarks: %s\n", what);
    static_cast<void>(script("destroy"));
    std::exit(1);
}

// The cores this program may run on, split once by main: the first for the measuring thread,
// the others for the server, so that neither waits for the other's core.
cpu_set_t client_cores;  // empty when the machine has a single core
cpu_set_t server_cores;

// Splits the cores and moves the server's processes (the postmaster, whose new backends inherit
// its cores, and those it has started) onto theirs.
void pin_server(const std::string& dir) {
    cpu_set_t allowed;
    CPU_ZERO(&client_cores);
    CPU_ZERO(&server_cores);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
        return;
    }
    bool first = true;
    for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(CPU_SETSIZE); ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, first ? &client_cores : &server_cores);
            first = false;
        }
    }
    std::ifstream pid_file(dir + "/data/postmaster.pid");
    pid_t postmaster = 0;
    pid_file >> postmaster;
    if (postmaster <= 0) {
        return;
    }
    static_cast<void>(sched_setaffinity(postmaster, sizeof server_cores, &server_cores));
    std::ifstream children("/proc/" + std::to_string(postmaster) + "/task/" +
                           std::to_string(postmaster) + "/children");
    for (pid_t child = 0; children >> child;) {
        static_cast<void>(sched_setaffinity(child, sizeof server_cores, &server_cores));
    }
}

// Runs the calling thread on the client's core while it lives.
class ClientCore {
public:
    ClientCore() {
        pinned_ = CPU_COUNT(&client_cores) > 0 &&
                  sched_getaffinity(0, sizeof before_, &before_) == 0 &&
                  sched_setaffinity(0, sizeof client_cores, &client_cores) == 0;
    }
    ~ClientCore() {
        if (pinned_) {
            static_cast<void>(sched_setaffinity(0, sizeof before_, &before_));
        }
    }
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

std::string conninfo(const std::string& schema) {
    return "host=" + server_dir +
           " user=postgres dbname=postgres options='-c search_path=" + schema + "'";
}

// Runs SQL on a connection of its own; returns the first value, or empty.
std::string admin_sql(const std::string& schema, const std::string& sql) {
    const std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(conninfo(schema).c_str()),
                                                             &PQfinish);
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(admin.get(), sql.c_str()),
                                                               &PQclear);
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) > 0) {
        return PQgetvalue(result.get(), 0, 0);
    }
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
        PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(result.get()));
        fail("an administrative statement failed");
    }
    return {};
}

// A raw connection with `SELECT 1` prepared: the baseline.
class Baseline {
public:
    Baseline() : conn_(PQconnectdb(conninfo("public").c_str()), &PQfinish) {
        PQclear(PQprepare(conn_.get(), "one", "SELECT 1", 0, nullptr));
    }
    void operator()() const {
        PGresult* result = PQexecPrepared(conn_.get(), "one", 0, nullptr, nullptr, nullptr, 1);
        benchmark::DoNotOptimize(PQntuples(result));
        PQclear(result);
    }

private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// A repository on a schema of its own, holding the store-and-snapshot recipient "octocat"
// beside `others` orders and shipments of other recipients, added in one batch just before.
db::PostgresRecipientRepository store(const std::string& schema, int others) {
    {
        const std::unique_ptr<PGconn, decltype(&PQfinish)> admin(
            PQconnectdb(conninfo("public").c_str()), &PQfinish);
        PQclear(PQexec(admin.get(), ("SET client_min_messages = warning; DROP SCHEMA IF EXISTS " +
                                     schema + " CASCADE; CREATE SCHEMA " + schema)
                                        .c_str()));
    }
    if (!db::PostgresRecipientRepository::migrate(conninfo(schema))) {
        fail("could not migrate");
    }
    // Time enough for the bulk load of a million rows, which a service would split or give a
    // timeout of its own.
    auto repository = db::PostgresRecipientRepository::connect(
        conninfo(schema), {.timeout = std::chrono::minutes(5)});
    if (!repository) {
        fail("could not connect");
    }
    scenarios::OrdersAndShipments bulk = scenarios::other_recipients_orders(others);
    if (!repository->add_orders(std::move(bulk.orders), std::move(bulk.shipments))) {
        fail("could not add the orders");
    }
    const sync::MergeResult merged = sync::merge_recipient(scenarios::store_and_snapshot_input());
    if (!repository->save_recipient(merged.recipient, 0)) {
        fail("could not save the recipient");
    }
    return std::move(*repository);
}

// The median of `samples`, which it reorders.
double median_us(std::vector<Clock::duration>& samples) {
    if (samples.empty()) {
        return 0;
    }
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return std::chrono::duration<double, std::micro>(*middle).count();
}

// Times `call` and `baseline` alternately, each after an idle pause, and reports the call's
// time (as the benchmark's own) and three figures: the medians of the call and of the baseline,
// and their ratio; and the call's round trips. The calling thread runs on a core of its own,
// apart from the server's (see main), while it measures.
template <typename Call, typename Base>
void alternate(benchmark::State& state, const db::PostgresRecipientRepository* repository,
               Call&& call, Base&& baseline) {
    constexpr auto kPause = std::chrono::microseconds(200);
    const ClientCore pinned;
    std::vector<Clock::duration> calls;
    std::vector<Clock::duration> baselines;
    const std::uint64_t round_trips_before = repository != nullptr ? repository->round_trips() : 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(kPause);
        const auto base_start = Clock::now();
        baseline();
        baselines.push_back(Clock::now() - base_start);
        std::this_thread::sleep_for(kPause);
        const auto start = Clock::now();
        call();
        const auto took = Clock::now() - start;
        calls.push_back(took);
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    const auto count = static_cast<double>(calls.size());
    const double call_us = median_us(calls);
    const double baseline_us = median_us(baselines);
    state.counters["call_us"] = benchmark::Counter(call_us);
    state.counters["baseline_us"] = benchmark::Counter(baseline_us);
    state.counters["ratio"] = benchmark::Counter(baseline_us > 0 ? call_us / baseline_us : 0);
    if (repository != nullptr) {
        state.counters["round_trips"] = benchmark::Counter(
            static_cast<double>(repository->round_trips() - round_trips_before) / count);
    }
}

void postgres_select_1(benchmark::State& state) {
    const Baseline baseline;
    alternate(state, nullptr, baseline, baseline);
}
BENCHMARK(postgres_select_1)->UseManualTime();

void postgres_find_recipient(benchmark::State& state) {
    db::PostgresRecipientRepository repository = store("bench_find", 0);
    const Baseline baseline;
    alternate(
        state, &repository, [&] { benchmark::DoNotOptimize(repository.find_recipient("octocat")); },
        baseline);
}
BENCHMARK(postgres_find_recipient)->UseManualTime();

// A lookup of a recipient with `orders` orders, each with one active shipment: one order is the
// common case.
void postgres_find_recipient_orders(benchmark::State& state) {
    const auto orders = static_cast<std::size_t>(state.range(0));
    db::PostgresRecipientRepository repository =
        store("bench_find_orders_" + std::to_string(orders), 0);
    std::vector<db::StoredOrder> added;
    std::vector<db::StoredShipment> shipments;
    for (std::size_t i = 0; i < orders; ++i) {
        added.push_back({.order_id = "o" + std::to_string(i), .recipient_id = "octocat"});
        shipments.push_back({.shipment_id = "s" + std::to_string(i),
                             .order_id = "o" + std::to_string(i),
                             .shipment_text = "on its way",
                             .active = true});
    }
    if (!repository.add_orders(std::move(added), std::move(shipments))) {
        fail("could not add the orders");
    }
    const Baseline baseline;
    alternate(
        state, &repository, [&] { benchmark::DoNotOptimize(repository.find_recipient("octocat")); },
        baseline);
}
BENCHMARK(postgres_find_recipient_orders)
    ->ArgName("orders")
    ->Arg(1)
    ->Arg(10)
    ->Arg(1000)
    ->UseManualTime();

// A batch of lookups, half of them of the stored recipient and half of absent ids, in one round
// trip, against one SELECT 1: the ratio per lookup is the batch's ratio over its size.
void postgres_find_recipients(benchmark::State& state) {
    db::PostgresRecipientRepository repository = store("bench_batch_find", 0);
    const Baseline baseline;
    std::vector<std::string> ids(static_cast<std::size_t>(state.range(0)), "octocat");
    for (std::size_t i = 1; i < ids.size(); i += 2) {
        ids[i] = "absent-" + std::to_string(i);
    }
    const std::vector<std::string_view> views(ids.begin(), ids.end());
    alternate(
        state, &repository, [&] { benchmark::DoNotOptimize(repository.find_recipients(views)); },
        baseline);
    state.counters["ratio_per_find"] =
        benchmark::Counter(state.counters["ratio"].value / static_cast<double>(ids.size()));
}
BENCHMARK(postgres_find_recipients)->ArgName("ids")->Arg(10)->Arg(100)->UseManualTime();

void postgres_recipient_snapshot(benchmark::State& state) {
    db::PostgresRecipientRepository repository = store("bench_snapshot", 0);
    const Baseline baseline;
    alternate(
        state, &repository,
        [&] { benchmark::DoNotOptimize(api::recipient_snapshot(repository, "octocat")); },
        baseline);
}
BENCHMARK(postgres_recipient_snapshot)->UseManualTime();

void postgres_accepted_save(benchmark::State& state) {
    db::PostgresRecipientRepository repository = store("bench_save", 0);
    const Baseline baseline;
    std::int64_t version = 1;
    alternate(
        state, &repository,
        [&] {
            const auto saved = repository.save_recipient(
                {.recipient_id = "octocat", .discord_username = "octo"}, version);
            version = saved ? *saved : version;
        },
        baseline);
}
BENCHMARK(postgres_accepted_save)->UseManualTime();

// An accepted save of a merge's result: the recipient and its conflict notes, replaced together.
void postgres_accepted_save_merge(benchmark::State& state) {
    db::PostgresRecipientRepository repository = store("bench_save_merge", 0);
    const Baseline baseline;
    const sync::MergeResult merged = sync::merge_recipient(scenarios::override_input());
    std::int64_t version = 0;
    alternate(
        state, &repository,
        [&] {
            const auto saved = repository.save_merge(merged, version);
            version = saved ? *saved : version;
        },
        baseline);
}
BENCHMARK(postgres_accepted_save_merge)->UseManualTime();

// A save refused by the version check, and the WAL it writes (none: it locks and writes nothing).
void postgres_refused_save(benchmark::State& state) {
    db::PostgresRecipientRepository repository = store("bench_refused", 0);
    const Baseline baseline;
    const auto lsn = [] { return admin_sql("public", "SELECT pg_current_wal_lsn()"); };
    // The server's own writers are kept quiet while the WAL is counted: no autovacuum (of the
    // tables earlier benchmarks updated) and no checkpoint due.
    admin_sql("public", "ALTER SYSTEM SET autovacuum = off");
    admin_sql("public", "SELECT pg_reload_conf()");
    while (admin_sql("public",
                     "SELECT count(*) FROM pg_stat_activity "
                     "WHERE backend_type = 'autovacuum worker'") != "0") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    admin_sql("public", "CHECKPOINT");
    const std::string before = lsn();
    std::uint64_t refusals = 0;
    alternate(
        state, &repository,
        [&] {
            benchmark::DoNotOptimize(repository.save_recipient(
                {.recipient_id = "octocat", .discord_username = "stale"}, 99));
            ++refusals;
        },
        baseline);
    // The checks of the WAL position write none themselves.
    const std::string bytes =
        admin_sql("public", "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '" + before + "')");
    state.counters["wal_bytes_per_refusal"] =
        benchmark::Counter(std::strtod(bytes.c_str(), nullptr) / static_cast<double>(refusals));
    admin_sql("public", "ALTER SYSTEM RESET autovacuum");
    admin_sql("public", "SELECT pg_reload_conf()");
}
BENCHMARK(postgres_refused_save)->UseManualTime();

// Clients on threads, each with its own connection, saving one id as fast as they can (a lookup,
// then a save with the version read: accepted, or refused when another came first), against the
// same clients each running SELECT 1. Reports both rates per second.
void postgres_contended_saves(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const auto phase = smoke ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000);
    static_cast<void>(store("bench_contended", 0));
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> selects{0};
    for (auto _ : state) {
        const auto run = [&](const std::function<void()>& body) {
            std::vector<std::thread> threads;
            threads.reserve(static_cast<std::size_t>(clients));
            for (int c = 0; c < clients; ++c) {
                threads.emplace_back(body);
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        };
        run([&] {
            auto repository = db::PostgresRecipientRepository::connect(conninfo("bench_contended"));
            if (!repository) {
                return;
            }
            for (const auto until = Clock::now() + phase; Clock::now() < until;) {
                const auto found = repository->find_recipient("octocat");
                const std::int64_t version = found && *found ? (*found)->recipient.version : 0;
                const auto saved = repository->save_recipient(
                    {.recipient_id = "octocat", .discord_username = "octo"}, version);
                (saved ? accepted : refused).fetch_add(1);
            }
        });
        run([&] {
            const Baseline baseline;
            for (const auto until = Clock::now() + phase; Clock::now() < until;) {
                baseline();
                selects.fetch_add(1);
            }
        });
    }
    const double seconds =
        std::chrono::duration<double>(phase).count() * static_cast<double>(state.iterations());
    state.counters["accepted_per_s"] = benchmark::Counter(static_cast<double>(accepted) / seconds);
    state.counters["refused_per_s"] = benchmark::Counter(static_cast<double>(refused) / seconds);
    state.counters["select_1_per_s"] = benchmark::Counter(static_cast<double>(selects) / seconds);
    state.counters["saves_to_select_1"] =
        benchmark::Counter(static_cast<double>(accepted + refused) / static_cast<double>(selects));
}
BENCHMARK(postgres_contended_saves)->ArgName("clients")->Arg(1)->Arg(4)->Arg(8)->Iterations(1);

// Threads serving requests as fast as they can, finds and then accepted saves of each thread's
// own id: through one pool of 16 sessions, each with a repository of its own, and each running
// SELECT 1 on a connection of its own. Reports each rate per second and the pool's to the
// repositories'.
void postgres_pool_throughput(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto phase = smoke ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000);
    static_cast<void>(store("bench_pool", 0));
    auto made = db::PostgresRecipientPool::connect(conninfo("bench_pool"), {.max_connections = 16});
    if (!made) {
        fail("could not make the pool");
    }
    const db::PostgresRecipientPool& pool = *made;
    // Runs `body(thread, until)` on every thread for one phase; the sum of what each returned.
    const auto run = [&](const std::function<std::uint64_t(int, Clock::time_point)>& body) {
        std::atomic<std::uint64_t> total{0};
        std::vector<std::thread> running;
        running.reserve(static_cast<std::size_t>(threads));
        const Clock::time_point until = Clock::now() + phase;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&, t] { total += body(t, until); });
        }
        for (std::thread& thread : running) {
            thread.join();
        }
        return static_cast<double>(total.load());
    };
    // A store's finds, then its saves, on thread `t`.
    const auto finds = [](auto& store, Clock::time_point until) {
        std::uint64_t done = 0;
        for (; Clock::now() < until; ++done) {
            benchmark::DoNotOptimize(store.find_recipient("octocat"));
        }
        return done;
    };
    const auto saves = [](auto& store, int t, Clock::time_point until) {
        const std::string id = "saver-" + std::to_string(t);
        std::int64_t version = 0;
        if (const auto found = store.find_recipient(id); found && *found) {
            version = (*found)->recipient.version;
        }
        std::uint64_t done = 0;
        for (; Clock::now() < until; ++done) {
            const auto saved = store.save_recipient({.recipient_id = id}, version);
            version = saved ? *saved : version;
        }
        return done;
    };
    double pool_finds = 0;
    double own_finds = 0;
    double pool_saves = 0;
    double own_saves = 0;
    double selects = 0;
    const auto own_finds_phase = [&](int, Clock::time_point until) -> std::uint64_t {
        auto own = db::PostgresRecipientRepository::connect(conninfo("bench_pool"));
        return own ? finds(*own, until) : 0;
    };
    const auto own_saves_phase = [&](int t, Clock::time_point until) -> std::uint64_t {
        auto own = db::PostgresRecipientRepository::connect(conninfo("bench_pool"));
        return own ? saves(*own, t, until) : 0;
    };
    for (auto _ : state) {
        // Pool, own, own, pool: neither goes first only, when the server is coldest.
        pool_finds += run([&](int, Clock::time_point until) { return finds(pool, until); });
        own_finds += run(own_finds_phase) + run(own_finds_phase);
        pool_finds += run([&](int, Clock::time_point until) { return finds(pool, until); });
        pool_saves += run([&](int t, Clock::time_point until) { return saves(pool, t, until); });
        own_saves += run(own_saves_phase) + run(own_saves_phase);
        pool_saves += run([&](int t, Clock::time_point until) { return saves(pool, t, until); });
        selects += run([&](int, Clock::time_point until) {
            const Baseline baseline;
            std::uint64_t done = 0;
            for (; Clock::now() < until; ++done) {
                baseline();
            }
            return done;
        });
    }
    const double seconds =
        std::chrono::duration<double>(phase).count() * static_cast<double>(state.iterations());
    state.counters["pool_finds_per_s"] = benchmark::Counter(pool_finds / 2 / seconds);
    state.counters["own_finds_per_s"] = benchmark::Counter(own_finds / 2 / seconds);
    state.counters["pool_saves_per_s"] = benchmark::Counter(pool_saves / 2 / seconds);
    state.counters["own_saves_per_s"] = benchmark::Counter(own_saves / 2 / seconds);
    state.counters["select_1_per_s"] = benchmark::Counter(selects / seconds);
    state.counters["pool_to_own_finds"] = benchmark::Counter(pool_finds / own_finds);
    state.counters["pool_to_own_saves"] = benchmark::Counter(pool_saves / own_saves);
}
BENCHMARK(postgres_pool_throughput)->ArgName("threads")->Arg(1)->Arg(16)->Arg(64)->Iterations(1);

// The pool's own cost per call: a find through a pool of one thread's use against the same
// find on a repository, alternating as the other lookups are timed.
void postgres_pool_overhead(benchmark::State& state) {
    db::PostgresRecipientRepository repository = store("bench_pool_overhead", 0);
    auto made =
        db::PostgresRecipientPool::connect(conninfo("bench_pool_overhead"), {.max_connections = 1});
    if (!made) {
        fail("could not make the pool");
    }
    const db::PostgresRecipientPool& pool = *made;
    alternate(
        state, nullptr, [&] { benchmark::DoNotOptimize(pool.find_recipient("octocat")); },
        [&] { benchmark::DoNotOptimize(repository.find_recipient("octocat")); });
}
BENCHMARK(postgres_pool_overhead)->UseManualTime();

// The lookup beside 100,000 other recipients' orders and shipments, added just before, against
// the same lookup on tables that hold only the recipient's own: the ratio is large over small.
void postgres_find_recipient_among_others(benchmark::State& state) {
    db::PostgresRecipientRepository small = store("bench_small", 0);
    db::PostgresRecipientRepository large = store("bench_large", static_cast<int>(state.range(0)));
    alternate(
        state, &large, [&] { benchmark::DoNotOptimize(large.find_recipient("octocat")); },
        [&] { benchmark::DoNotOptimize(small.find_recipient("octocat")); });
}
BENCHMARK(postgres_find_recipient_among_others)
    ->ArgName("other_orders")
    ->Arg(100000)
    ->UseManualTime();

// A batch of 500 orders and 500 shipments against one of 499 and 499, both into tables that
// already hold a million of each (ten thousand in a smoke run): no batch pays for statistics
// the planner does not need.
void postgres_batch_into_large_tables(benchmark::State& state) {
    const int held = static_cast<int>(state.range(0));
    db::PostgresRecipientRepository repository = store("bench_batches", held);
    const auto batch = [&](int count) {
        static int next = 0;
        scenarios::OrdersAndShipments rows = scenarios::other_recipients_orders(count);
        for (db::StoredOrder& order : rows.orders) {
            order.recipient_id += "-b" + std::to_string(next);
        }
        ++next;
        if (!repository.add_orders(std::move(rows.orders), std::move(rows.shipments))) {
            fail("could not add a batch");
        }
    };
    alternate(
        state, &repository, [&] { batch(500); }, [&] { batch(499); });
}

// add_orders of 100,000 orders and shipments (10,000 in a smoke run) against a bare binary COPY
// of the same rows into tables without indexes or generated columns.
void postgres_bulk_add_orders(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    db::PostgresRecipientRepository repository = store("bench_bulk", 0);
    admin_sql("bench_bulk",
              "CREATE TABLE bare_orders (seq bigint GENERATED ALWAYS AS IDENTITY, order_id bytea, "
              "recipient_id bytea, order_text_1 bytea, order_text_2 bytea, order_list bytea[], "
              "order_value bigint); CREATE TABLE bare_shipments (seq bigint GENERATED ALWAYS AS "
              "IDENTITY, shipment_id bytea, order_id bytea, shipment_text bytea, shipment_text_1 "
              "bytea, shipment_text_2 bytea, active boolean, shipment_value bigint)");
    const std::unique_ptr<PGconn, decltype(&PQfinish)> bare(
        PQconnectdb(conninfo("bench_bulk").c_str()), &PQfinish);
    const auto copy = [&](const char* sql, const std::string& rows) {
        PQclear(PQexec(bare.get(), sql));
        PQputCopyData(bare.get(), rows.data(), static_cast<int>(rows.size()));
        PQputCopyEnd(bare.get(), nullptr);
        while (PGresult* result = PQgetResult(bare.get())) {
            PQclear(result);
        }
    };
    namespace wire = db::postgres;
    Clock::duration store_total{};
    Clock::duration bare_total{};
    for (auto _ : state) {
        scenarios::OrdersAndShipments rows = scenarios::other_recipients_orders(count);
        std::string orders(wire::copy_header());
        std::string shipments(wire::copy_header());
        for (const db::StoredOrder& o : rows.orders) {
            const std::string list = wire::encode_bytea_array(o.order_list);
            const std::string value = wire::encode_int64(o.order_value);
            const std::array<wire::Field, 6> row = {o.order_id,   o.recipient_id, std::nullopt,
                                                    std::nullopt, list,           value};
            wire::put_copy_row(orders, row);
        }
        for (const db::StoredShipment& sh : rows.shipments) {
            const std::string active = wire::encode_bool(sh.active);
            const std::string value = wire::encode_int64(sh.shipment_value);
            const std::array<wire::Field, 7> row = {sh.shipment_id, sh.order_id,  sh.shipment_text,
                                                    std::nullopt,   std::nullopt, active,
                                                    value};
            wire::put_copy_row(shipments, row);
        }
        orders.append(wire::copy_trailer());
        shipments.append(wire::copy_trailer());
        const auto bare_start = Clock::now();
        copy(
            "COPY bare_orders (order_id, recipient_id, order_text_1, order_text_2, order_list, "
            "order_value) FROM STDIN (FORMAT binary)",
            orders);
        copy(
            "COPY bare_shipments (shipment_id, order_id, shipment_text, shipment_text_1, "
            "shipment_text_2, active, shipment_value) FROM STDIN (FORMAT binary)",
            shipments);
        bare_total += Clock::now() - bare_start;
        const auto start = Clock::now();
        if (!repository.add_orders(std::move(rows.orders), std::move(rows.shipments))) {
            fail("could not add the rows");
        }
        const auto took = Clock::now() - start;
        store_total += took;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    state.counters["ratio_to_bare_copy"] = benchmark::Counter(
        static_cast<double>(store_total.count()) / static_cast<double>(bare_total.count()));
}

}  // namespace

int main(int argc, char** argv) {
    // --smoke: small tables and short phases, for the test run that only keeps them working.
    // --unpinned: no core of its own for the measuring thread or the server.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--smoke") {
            smoke = true;
        } else if (std::string_view(argv[i]) == "--unpinned") {
            unpinned = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::RegisterBenchmark("postgres_batch_into_large_tables",
                                 postgres_batch_into_large_tables)
        ->ArgName("held")
        ->Arg(smoke ? 10'000 : 1'000'000)
        ->UseManualTime()
        ->Iterations(smoke ? 2 : 20);
    benchmark::RegisterBenchmark("postgres_bulk_add_orders", postgres_bulk_add_orders)
        ->ArgName("rows")
        ->Arg(smoke ? 10'000 : 100'000)
        ->UseManualTime()
        ->Iterations(smoke ? 1 : 5);
    char pattern[] = "/dev/shm/service-pg-bench-XXXXXX";
    char fallback[] = "/tmp/service-pg-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        made = mkdtemp(fallback);
    }
    if (made == nullptr) {
        return 1;
    }
    server_dir = made;
    if (script("start") != 0) {
        return 1;
    }
    if (!unpinned) {
        pin_server(server_dir);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return script("destroy") == 0 ? 0 : 1;
}
