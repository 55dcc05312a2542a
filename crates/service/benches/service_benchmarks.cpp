// Time and heap traffic of each operation. Inputs are built ahead in batches, with the clock
// paused, so that only the measured call is timed and counted; each benchmark reports its
// allocations and allocated bytes per call beside the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service.hpp"
#include "support/allocation_counter.hpp"
#include "support/scenarios.hpp"

namespace {

using namespace service;
namespace allocations = support::allocations;

// Each refill builds this many inputs and keeps them alive together, so one pause is spread over
// 256 calls. A run of 1000 iterations refills at calls 0, 256, 512 and 768, and leaves 24 of its
// 1024 inputs unused.
constexpr std::size_t kBatch = 256;

// Runs `call` on inputs made by `make`, `kBatch` at a time; what making them allocates is left
// out of the counts.
template <typename Make, typename Call>
void run_batched(benchmark::State& state, Make make, Call call) {
    using Input = decltype(make());
    std::vector<Input> batch;
    // Equal to the empty batch's size at the start, so the first iteration fills the batch.
    std::size_t next = 0;
    std::uint64_t excluded_allocations = 0;
    std::uint64_t excluded_bytes = 0;
    const allocations::Scope total;
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            // Nested inside `total`, so a refill is counted by both scopes and subtracting it
            // leaves the calls' share. Clearing the used inputs and any growth of the vector also
            // fall in the pause.
            const allocations::Scope refill;
            batch.clear();
            for (std::size_t i = 0; i < kBatch; ++i) {
                batch.push_back(make());
            }
            next = 0;
            excluded_allocations += refill.counted().allocations;
            excluded_bytes += refill.counted().bytes;
            state.ResumeTiming();
        }
        // The call gets a reference to an input that no other iteration sees, so it may move from
        // it. Its result is destroyed at the end of this statement, within the timed part.
        benchmark::DoNotOptimize(call(batch[next++]));
    }
    // Read before the counters are set, so that filling the counter map adds nothing to the
    // figures.
    const allocations::Counts counted = total.counted();
    // The library divides by the iterations: 5000 allocations in total with 3976 excluded over 512
    // calls give 1024 / 512 = 2 per call.
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(counted.allocations - excluded_allocations),
                           benchmark::Counter::kAvgIterations);
    state.counters["bytes_per_op"] = benchmark::Counter(
        static_cast<double>(counted.bytes - excluded_bytes), benchmark::Counter::kAvgIterations);
}

// Runs `call` with nothing to prepare per call.
template <typename Call>
void run_plain(benchmark::State& state, Call call) {
    const allocations::Scope total;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
    }
    const allocations::Counts counted = total.counted();
    state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(counted.allocations),
                                                         benchmark::Counter::kAvgIterations);
    state.counters["bytes_per_op"] =
        benchmark::Counter(static_cast<double>(counted.bytes), benchmark::Counter::kAvgIterations);
}

void build_conflict_notes_no_note(benchmark::State& state) {
    run_plain(state, [] { return sync::build_conflict_notes("octocat", "octo", "octo", "f"); });
}
BENCHMARK(build_conflict_notes_no_note);

void build_conflict_notes_one_note(benchmark::State& state) {
    run_plain(state, [] {
        return sync::build_conflict_notes("octocat", "upstream", "override", "discord_username");
    });
}
BENCHMARK(build_conflict_notes_one_note);

// The scenario is a template argument, so each one becomes a separate function that the macro can
// register under a readable name.
template <sync::MergeInput (*Make)()>
void merge_recipient(benchmark::State& state) {
    run_batched(state, Make,
                [](sync::MergeInput& input) { return sync::merge_recipient(std::move(input)); });
}
BENCHMARK(merge_recipient<scenarios::precedence_input>)->Name("merge_recipient/precedence");
BENCHMARK(merge_recipient<scenarios::override_input>)->Name("merge_recipient/override");
BENCHMARK(merge_recipient<scenarios::store_and_snapshot_input>)
    ->Name("merge_recipient/store_and_snapshot");
BENCHMARK(merge_recipient<scenarios::override_input_with_long_texts>)
    ->Name("merge_recipient/override_40_byte_texts");

sync::MergedRecipient snapshot_record() {
    return sync::merge_recipient(scenarios::store_and_snapshot_input()).recipient;
}

// Gives each save an empty repository. With a shared one, only the first call would find the id
// absent.
struct FreshSave {
    db::RecipientRepository repository;
    sync::MergedRecipient record;
};

void save_recipient_first(benchmark::State& state) {
    run_batched(
        state, [] { return FreshSave{.repository = {}, .record = snapshot_record()}; },
        [](FreshSave& fresh) {
            return fresh.repository.save_recipient(std::move(fresh.record), 0);
        });
}
BENCHMARK(save_recipient_first);

void save_recipient_replace(benchmark::State& state) {
    db::RecipientRepository repository;
    // Version 0 goes with an id not stored yet. From here each save passes the version the one
    // before it returned, which keeps every iteration a replacement.
    std::int64_t version = *repository.save_recipient(snapshot_record(), 0);
    run_batched(state, snapshot_record, [&](sync::MergedRecipient& record) {
        const auto saved = repository.save_recipient(std::move(record), version);
        version = *saved;
        return saved;
    });
}
BENCHMARK(save_recipient_replace);

void save_recipient_refused(benchmark::State& state) {
    db::RecipientRepository repository;
    static_cast<void>(repository.save_recipient(snapshot_record(), 0));
    run_batched(state, snapshot_record, [&](sync::MergedRecipient& record) {
        // The version is fixed and a refusal stores nothing, so every iteration meets the same
        // state. The record is handed over by move here too, as in the accepted case.
        return repository.save_recipient(std::move(record), 42);
    });
}
BENCHMARK(save_recipient_refused);

// The store-and-snapshot recipient beside `others` orders of other recipients, each with one
// active shipment.
db::RecipientRepository store_with_others(std::int64_t others) {
    scenarios::OrdersAndShipments bulk = scenarios::other_recipients_orders(others);
    db::RecipientRepository repository(std::move(bulk.orders), std::move(bulk.shipments));
    static_cast<void>(repository.save_recipient(snapshot_record(), 0));
    return repository;
}

void find_recipient(benchmark::State& state) {
    // Built before `run_plain` opens its counting scope, so the setup is neither timed nor
    // counted.
    const db::RecipientRepository repository = store_with_others(state.range(0));
    run_plain(state, [&] { return repository.find_recipient("octocat"); });
}
BENCHMARK(find_recipient)->ArgName("other_orders")->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000);

void recipient_snapshot(benchmark::State& state) {
    const db::RecipientRepository repository = store_with_others(state.range(0));
    run_plain(state, [&] { return api::recipient_snapshot(repository, "octocat"); });
}
BENCHMARK(recipient_snapshot)->ArgName("other_orders")->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000);

// Building a repository over `orders` orders of distinct recipients, each with one active
// shipment, either all under one shared order id (outside data decides the ids) or each its
// own. Per order the two shapes cost alike: the join is worked out in linear time.
void construct_repository(benchmark::State& state) {
    const bool shared_id = state.range(1) != 0;
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<db::StoredOrder> orders;
    std::vector<db::StoredShipment> shipments;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string order_id = shared_id ? "shared" : "order-" + std::to_string(i);
        orders.push_back({.order_id = order_id, .recipient_id = "recipient-" + std::to_string(i)});
        // Under the shared id one shipment already joins to every order. With 10,000 orders that
        // makes 10,000 pairs, as many as with separate ids; a shipment per order would make 100
        // million.
        if (!shared_id || i == 0) {
            shipments.push_back({.shipment_id = "shipment-" + std::to_string(i),
                                 .order_id = order_id,
                                 .active = true});
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The constructor consumes its arguments, so each iteration needs new copies, made while
        // the clock is paused.
        std::vector<db::StoredOrder> orders_copy = orders;
        std::vector<db::StoredShipment> shipments_copy = shipments;
        state.ResumeTiming();
        // The temporary repository dies at the end of this statement, so its destruction is timed
        // with its construction.
        benchmark::DoNotOptimize(
            db::RecipientRepository(std::move(orders_copy), std::move(shipments_copy)));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
// The sizes differ by a factor of eight: linear work takes about 8 times as long, quadratic work
// about 64 times.
BENCHMARK(construct_repository)
    ->ArgNames({"orders", "shared_order_id"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({80000, 0})
    ->Args({80000, 1})
    ->Unit(benchmark::kMillisecond);

// The end-to-end case: a new repository, the merge, both saves and the snapshot.
void pipeline(benchmark::State& state) {
    // Unlike in `save_recipient_first`, the repository is created inside the call, so its cost is
    // part of the result.
    run_batched(state, scenarios::store_and_snapshot_input, [](sync::MergeInput& input) {
        db::RecipientRepository repository;
        const sync::MergeResult result = sync::merge_recipient(std::move(input));
        // The recipient is passed from a const result, not moved, because its id is still needed
        // for saving the notes.
        static_cast<void>(repository.save_recipient(result.recipient, 0));
        repository.save_conflict_notes(result.recipient.recipient_id, result.conflict_notes);
        return api::recipient_snapshot(repository, "octocat");
    });
}
BENCHMARK(pipeline);

}  // namespace

BENCHMARK_MAIN();
