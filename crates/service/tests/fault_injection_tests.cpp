// Makes every allocation of each operation fail in turn. Each operation must then either
// complete or throw std::bad_alloc, leave the repository as it was before the call (a failed
// save loses nothing and half-writes nothing) and free all it allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "service.hpp"
#include "support/allocation_counter.hpp"
#include "support/scenarios.hpp"

namespace {

using namespace service;
namespace allocations = support::allocations;

// Texts longer than the short-string buffer, so that every copy really allocates.
std::string long_text(std::string_view stem) {
    // The stem comes first, so texts built from different stems stay distinct and a mix-up between
    // fields shows in a comparison.
    return std::string(stem) + std::string(32, '.');
}

// Records differ only in `id` and `tag`. The tag ends up in the effective username, so a stored
// record and its intended replacement never compare equal, and a half-applied save would show.
sync::MergedRecipient long_recipient(std::string_view id, std::string_view tag) {
    return {
        .recipient_id = std::string(id),
        .github_id = long_text("github"),
        .shopify_customer_id = long_text("customer"),
        .shopify_order_id = long_text("order"),
        .discord_username = long_text(tag),
        .attr_1 = long_text("attr 1"),
        .missing_fields = {long_text("missing a"), long_text("missing b")},
        .discrepancy = {.warning = true, .message = long_text("warning")},
        .manual_overrides = {.discord_username = long_text("manual")},
        .attr_5 = long_text("attr 5"),
        .list_1 = {long_text("list 1")},
        .list_2 = {long_text("list 2a"), long_text("list 2b")},
    };
}

// Two notes, one of them without an incoming value, so the walk covers a list of several elements
// and an absent optional.
std::vector<sync::ConflictNote> long_notes(std::string_view id) {
    return {{.recipient_id = std::string(id),
             .field = long_text("field"),
             .incoming_value = long_text("incoming"),
             .existing_value = long_text("existing"),
             .message = long_text("message")},
            {.recipient_id = std::string(id),
             .field = long_text("field"),
             .incoming_value = std::nullopt,
             .existing_value = long_text("existing"),
             .message = long_text("other message")}};
}

const std::string kId = long_text("recipient");

// A repository holding one recipient with notes, orders and active shipments.
db::RecipientRepository populated_repository() {
    // Orders A and B belong to `kId`; order X belongs to someone else, so the repository also
    // holds data that is not tied to the recipient under test.
    std::vector<db::StoredOrder> orders = {
        {.order_id = long_text("order A"), .recipient_id = kId, .order_text_2 = long_text("A2")},
        {.order_id = long_text("order B"),
         .recipient_id = kId,
         .order_text_1 = long_text("B1"),
         .order_list = {long_text("B list")}},
        {.order_id = long_text("order X"), .recipient_id = long_text("someone else")},
    };
    // Each shipment names one of the orders above: s1 and s2 reach `kId` through A and B, and s3
    // hangs on the other recipient's order.
    std::vector<db::StoredShipment> shipments = {
        {.shipment_id = long_text("s1"),
         .order_id = long_text("order A"),
         .shipment_text = long_text("SA"),
         .active = true},
        {.shipment_id = long_text("s2"),
         .order_id = long_text("order B"),
         .shipment_text = long_text("SB"),
         .shipment_text_1 = long_text("SB1"),
         .active = true},
        {.shipment_id = long_text("s3"),
         .order_id = long_text("order X"),
         .shipment_text = long_text("SX"),
         .active = true},
    };
    db::RecipientRepository repository(std::move(orders), std::move(shipments));
    // The expected version is 0 because nothing is stored under this id yet. Operations below that
    // mean to replace the record pass 1.
    if (!repository.save_recipient(long_recipient(kId, "stored"), 0)) {
        ADD_FAILURE() << "setup save refused";
    }
    repository.save_conflict_notes(kId, long_notes(kId));
    return repository;
}

// Arms the failure once the operation's own inputs are built.
using Arm = std::function<void()>;
using Setup = std::function<db::RecipientRepository()>;
using Run = std::function<void(db::RecipientRepository&, const Arm&)>;

// Runs `run` on a fresh repository from `setup` with the allocation after the first n failing,
// for n = 0, 1, 2, ... until it completes without meeting the failure. Returns how many
// failure points it walked.
std::uint64_t walk_failure_points(const Setup& setup, const Run& run) {
    // There is no upper bound on purpose: an operation with three allocations fails at n = 0, 1
    // and 2, completes at n = 3 and returns 3. One that allocates nothing completes at once and
    // returns 0.
    for (std::uint64_t n = 0;; ++n) {
        // Taken before the setup, so that the repository, its copy and the operation's inputs all
        // fall inside the measured span. The inner block destroys them before the second reading.
        const allocations::Counts live_before = allocations::counts();
        bool met = false;
        {
            db::RecipientRepository repository = setup();
            // The reference copy is made before anything is armed, so it cannot meet the injected
            // failure itself.
            const db::RecipientRepository before = repository;
            bool threw = false;
            try {
                // Only `run` knows when its inputs are ready, so it receives the arming as a
                // callback and calls it just before the operation under test.
                run(repository, [n] { allocations::fail_after(n); });
            } catch (const std::bad_alloc&) {
                threw = true;
            } catch (...) {
                // Disarming comes first because reporting a failure may allocate too.
                allocations::disarm();
                ADD_FAILURE() << "failure point " << n << ": an exception other than bad_alloc";
                return n;
            }
            // Also ends the injection before the checks below, whose own allocations must not
            // fail.
            met = allocations::disarm();
            // Both mismatches count: a failure met without a throw was swallowed, and a throw
            // without one came from somewhere else.
            EXPECT_EQ(threw, met) << "failure point " << n
                                  << ": a failed allocation must surface as bad_alloc";
            // Compared only after a throw, since an operation that completes may rightly have
            // changed the repository.
            if (threw) {
                EXPECT_TRUE(repository == before)
                    << "failure point " << n << ": the repository changed";
            }
        }
        const allocations::Counts live_after = allocations::counts();
        // Differences are compared, not totals, because memory from before this round, such as
        // `kId`, is still held.
        EXPECT_EQ(live_after.allocations - live_before.allocations,
                  live_after.frees - live_before.frees)
            << "failure point " << n << ": allocations and frees do not balance";
        // Stopping at the first broken point avoids repeating the same report for each later n.
        // The value returned is then the point that broke, not a full count.
        if (!met || testing::Test::HasFailure()) {
            return n;
        }
    }
}

db::RecipientRepository empty_repository() {
    return {};
}

// Consumes a result whose value the walk does not look at.
template <typename T>
void discard(T&& value) {
    // A temporary passed here lives until the end of the calling statement, so a result is freed
    // inside the walk's inner block and the balance check covers it. The cast marks the value as
    // deliberately unused.
    static_cast<void>(value);
}

// One row of the table. `setup` runs afresh for each failure point. `run` must build its inputs,
// call `arm` once and then make the call under test; an input built after `arm` would be counted
// as part of the operation. `allocates` states whether the walk must find at least one failure
// point or none.
struct Operation {
    const char* label;
    Setup setup;
    Run run;
    bool allocates;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// object's raw bytes.
void PrintTo(const Operation& op, std::ostream* out) {
    *out << op.label;
}

const Operation kOperations[] = {
    {"first_save", empty_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         sync::MergedRecipient record = long_recipient(kId, "new");
         arm();
         // The record is moved in, so its long texts need no new memory here; the failure points
         // are those of storing it under a new key.
         discard(repository.save_recipient(std::move(record), 0));
     },
     true},
    {"first_save_beside_others", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         sync::MergedRecipient record = long_recipient(long_text("another"), "new");
         arm();
         discard(repository.save_recipient(std::move(record), 0));
     },
     true},
    {"accepted_replace", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         sync::MergedRecipient record = long_recipient(kId, "replacement");
         arm();
         // Version 1 matches the one save made by the setup. The moved record can take the stored
         // one's place without new memory, so the walk must end at n = 0.
         discard(repository.save_recipient(std::move(record), 1));
     },
     false},
    {"refused_save", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         sync::MergedRecipient record = long_recipient(kId, "refused");
         arm();
         // Version 5 does not match the stored record. The refusal is an ordinary return value,
         // not an exception, and must cost no allocation.
         discard(repository.save_recipient(std::move(record), 5));
     },
     false},
    {"save_conflict_notes_new_id", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         std::vector<sync::ConflictNote> notes = long_notes("x");
         const std::string id = long_text("new id");
         arm();
         // This id has no notes yet, so a new entry is needed, and that can fail even though the
         // list itself is moved.
         repository.save_conflict_notes(id, std::move(notes));
     },
     true},
    {"save_conflict_notes_replacing", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         std::vector<sync::ConflictNote> notes = long_notes("y");
         arm();
         // `kId` already has a list of notes, so its entry is reused and the new list moves in.
         repository.save_conflict_notes(kId, std::move(notes));
     },
     false},
    {"save_merge_new_id", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         sync::MergeResult merge{.recipient = long_recipient(long_text("another"), "new"),
                                 .conflict_notes = long_notes("z")};
         arm();
         // Record and notes are both new here. A failure at any allocation must leave neither
         // behind, which the comparison with the earlier copy checks.
         discard(repository.save_merge(std::move(merge), 0));
     },
     true},
    {"save_merge_refused_without_stored_notes",
     [] {
         db::RecipientRepository repository = populated_repository();
         // Adds a recipient that has a record but no notes. `kId` would not do, because its notes
         // are already stored and no new slot would be made for them.
         if (!repository.save_recipient(long_recipient(long_text("bare"), "bare"), 0)) {
             ADD_FAILURE() << "setup save refused";
         }
         return repository;
     },
     [](db::RecipientRepository& repository, const Arm& arm) {
         // The notes' slot is made before the save is judged, and taken back on the refusal.
         sync::MergeResult merge{.recipient = long_recipient(long_text("bare"), "refused"),
                                 .conflict_notes = long_notes("z")};
         arm();
         // Version 7 does not match the record saved once by the setup, so the merge is refused
         // after the slot's allocations.
         discard(repository.save_merge(std::move(merge), 7));
     },
     true},
    {"save_merge_replacing", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         sync::MergeResult merge{.recipient = long_recipient(kId, "replacement"),
                                 .conflict_notes = long_notes("w")};
         arm();
         // Both the record and the notes of `kId` exist and version 1 matches, so each part
         // replaces its predecessor without allocating.
         discard(repository.save_merge(std::move(merge), 1));
     },
     false},
    {"erase_recipient_with_orders", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         arm();
         // Even this removal is expected to allocate, so it can fail midway; the recipient, its
         // notes, orders and shipments must then all still be there.
         discard(repository.erase_recipient(kId));
     },
     true},
    {"find_recipient", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         arm();
         // `std::as_const` sends the lookup through the const interface. The result owns copies of
         // the long texts, and these supply the failure points.
         discard(std::as_const(repository).find_recipient(kId));
     },
     true},
    {"find_conflict_notes", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         arm();
         discard(std::as_const(repository).find_conflict_notes(kId));
     },
     true},
    {"recipient_snapshot", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         arm();
         discard(api::recipient_snapshot(repository, kId));
     },
     true},
    {"recipient_snapshot_not_found", populated_repository,
     [](db::RecipientRepository& repository, const Arm& arm) {
         const std::string id = long_text("nobody");
         arm();
         // The unknown id leads to the error result, whose message needs heap memory of its own.
         discard(api::recipient_snapshot(repository, id));
     },
     true},
    {"merge_recipient", empty_repository,
     [](db::RecipientRepository&, const Arm& arm) {
         sync::MergeInput input = scenarios::override_input();
         input.github.github_login = kId;
         input.github.discord_username = long_text("upstream");
         // With these texts the merge takes its longest path: "upstream" differs from the stored
         // username, which gives the builder's note, and from the "manual" override, which gives
         // the second. The list of notes therefore also has to grow while a note is already in it.
         input.existing = long_recipient(kId, "stored");
         arm();
         discard(sync::merge_recipient(std::move(input)));
     },
     true},
    {"build_conflict_notes", empty_repository,
     [](db::RecipientRepository&, const Arm& arm) {
         const std::string incoming = long_text("incoming");
         const std::string existing = long_text("existing");
         const std::string field = long_text("field");
         arm();
         // The two values differ, so a note is built; equal ones would return an empty list and
         // leave nothing to fail. The repository is there only to fit the common signature.
         discard(sync::build_conflict_notes(kId, incoming, existing, field));
     },
     true},
};

class FaultInjection : public testing::TestWithParam<Operation> {};

// Each row runs as its own test, so a broken operation ends its own walk without hiding the
// others.
TEST_P(FaultInjection, EveryFailurePointThrowsBadAllocAndChangesNothing) {
    const Operation& op = GetParam();
    const std::uint64_t walked = walk_failure_points(op.setup, op.run);
    // Puts the count into GoogleTest's XML or JSON report; the line below shows it on the console.
    RecordProperty("failure_points", std::to_string(walked));
    std::cout << "[ walked   ] " << op.label << ": " << walked << " failure points\n";
    if (op.allocates) {
        EXPECT_GT(walked, 0u) << "the operation was expected to allocate";
    } else {
        // Zero means the call completed with its very first allocation set to fail, which proves
        // that it made none.
        EXPECT_EQ(walked, 0u) << "the operation was expected to allocate nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjection, testing::ValuesIn(kOperations),
                         [](const testing::TestParamInfo<Operation>& param_info) {
                             // The label becomes part of the test's name, so it must be unique in
                             // the table and use only letters, digits and underscores.
                             return std::string(param_info.param.label);
                         });

}  // namespace
