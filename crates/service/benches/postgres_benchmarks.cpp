// The PostgreSQL store against the floor of any operation on a server: one round trip, timed as
// a bare `SELECT 1` on its own connection to the same server. Each call is made alone on an
// idle connection, after a pause, as sporadic requests arrive; the store's call and the
// baseline alternate, and each benchmark reports the ratio of their times and the store's
// round trips per call. The program starts its own server, with its data on a RAM disk where
// there is one, so that a durable commit's disk flush does not drown what the store costs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

std::string conninfo(const std::string& schema) {
    return "host=" + server_dir +
           " user=postgres dbname=postgres options='-c search_path=" + schema + "'";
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
    auto repository = db::PostgresRecipientRepository::connect(conninfo(schema));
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

// Times `call` and `baseline` alternately, each after an idle pause, and reports the call's
// time (as the benchmark's own), the baseline's, their ratio and the call's round trips.
template <typename Call, typename Base>
void alternate(benchmark::State& state, const db::PostgresRecipientRepository* repository,
               Call&& call, Base&& baseline) {
    constexpr auto kPause = std::chrono::microseconds(200);
    Clock::duration call_total{};
    Clock::duration baseline_total{};
    const std::uint64_t round_trips_before = repository != nullptr ? repository->round_trips() : 0;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(kPause);
        const auto base_start = Clock::now();
        baseline();
        baseline_total += Clock::now() - base_start;
        std::this_thread::sleep_for(kPause);
        const auto start = Clock::now();
        call();
        const auto took = Clock::now() - start;
        call_total += took;
        ++calls;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    state.counters["baseline_us"] =
        benchmark::Counter(std::chrono::duration<double, std::micro>(baseline_total).count() /
                           static_cast<double>(calls));
    state.counters["ratio"] = benchmark::Counter(static_cast<double>(call_total.count()) /
                                                 static_cast<double>(baseline_total.count()));
    if (repository != nullptr) {
        state.counters["round_trips"] =
            benchmark::Counter(static_cast<double>(repository->round_trips() - round_trips_before) /
                               static_cast<double>(calls));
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

}  // namespace

int main(int argc, char** argv) {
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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return script("destroy") == 0 ? 0 : 1;
}
