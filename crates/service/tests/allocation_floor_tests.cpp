// The heap allocations of each operation, against the floor: what the owned texts and lists of
// its result must have, and nothing else. Counted with the inputs built beforehand, so only
// the call itself is measured. Each floor is the allocations that always happen plus the owned
// texts longer than a string holds inline (15 bytes in libstdc++, 22 in libc++), so the same
// exact count holds under either standard library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service.hpp"
#include "support/allocation_counter.hpp"
#include "support/scenarios.hpp"

namespace {

using namespace service;
using support::allocations::Scope;

// Measures one call: builds what the call takes, then counts the call alone.
using Measure = std::function<std::uint64_t()>;

struct Floor {
    const char* label;
    Measure measure;
    std::uint64_t always;                 // lists, table entries and buckets
    std::vector<std::size_t> texts = {};  // the lengths of the texts the result owns anew

    [[nodiscard]] std::uint64_t allocations() const {
        const std::size_t inline_capacity = std::string().capacity();
        return always + static_cast<std::uint64_t>(std::ranges::count_if(
                            texts, [&](std::size_t length) { return length > inline_capacity; }));
    }
};

// The texts the merge and the builder write themselves.
const std::size_t kField = sync::kDiscordUsernameField.size();
const std::size_t kNoteMessage =
    std::string_view("field discord_username differs between providers").size();
const std::size_t kWarning = sync::kDiscrepancyMessage.size();
const std::size_t kOverrideMessage = sync::kManualOverrideMessage.size();
// The texts of the store-and-snapshot record that a lookup copies: its id, GitHub id, Discord
// username, attr_1, its one missing field and the warning.
const std::vector<std::size_t> kSnapshotRecordTexts = {7, 4, 4, 1, 19, kWarning};
void PrintTo(const Floor& floor, std::ostream* out) {
    *out << floor.label;
}

template <typename Call>
std::uint64_t count(Call&& call) {
    const Scope scope;
    auto result = call();
    const std::uint64_t counted = scope.counted().allocations;
    static_cast<void>(result);
    return counted;
}

// The store-and-snapshot record, stored.
db::RecipientRepository stored_snapshot_scenario() {
    db::RecipientRepository repository;
    sync::MergeResult merged = sync::merge_recipient(scenarios::store_and_snapshot_input());
    if (!repository.save_recipient(merged.recipient, 0)) {
        ADD_FAILURE() << "setup save refused";
    }
    repository.save_conflict_notes(merged.recipient.recipient_id, std::move(merged.conflict_notes));
    return repository;
}

const std::string kLongId(40, 'k');

const Floor kFloors[] = {
    {"build_conflict_notes_no_note",
     [] { return count([] { return sync::build_conflict_notes("octocat", "a", "a", "f"); }); }, 0},
    // The list, and the field name (16 bytes) and message (48 bytes) past the buffer.
    {"build_conflict_notes_one_note",
     [] {
         return count([] {
             return sync::build_conflict_notes("octocat", "upstream", "override",
                                               "discord_username");
         });
     },
     1,
     {kField, kNoteMessage}},
    {"merge_precedence",
     [] {
         sync::MergeInput input = scenarios::precedence_input();
         return count([&] { return sync::merge_recipient(std::move(input)); });
     },
     0},
    // The warning text.
    {"merge_store_and_snapshot",
     [] {
         sync::MergeInput input = scenarios::store_and_snapshot_input();
         return count([&] { return sync::merge_recipient(std::move(input)); });
     },
     0,
     {kWarning}},
    // The warning text; each note's field name and message; the list and its growth to two.
    {"merge_override",
     [] {
         sync::MergeInput input = scenarios::override_input();
         return count([&] { return sync::merge_recipient(std::move(input)); });
     },
     2,
     {kWarning, kField, kNoteMessage, kField, kOverrideMessage}},
    // Beyond the above, what must exist twice: the key in each note (2), the builder's copies
    // of both values (2), the override kept as the effective value (1) and in the merge's note
    // (1). The provider value is moved into that note, not copied.
    {"merge_override_40_byte_texts",
     [] {
         sync::MergeInput input = scenarios::override_input_with_long_texts();
         return count([&] { return sync::merge_recipient(std::move(input)); });
     },
     2,
     {kWarning, kField, kNoteMessage, kField, kOverrideMessage, 40, 40, 40, 40, 40, 40}},
    // Its long texts (the missing field, the warning) and its one non-empty list.
    {"find_recipient",
     [] {
         const db::RecipientRepository repository = stored_snapshot_scenario();
         return count([&] { return repository.find_recipient("octocat"); });
     },
     1, kSnapshotRecordTexts},
    // The same three, taken over from the looked-up copy; nothing is copied twice.
    {"recipient_snapshot",
     [] {
         const db::RecipientRepository repository = stored_snapshot_scenario();
         return count([&] { return api::recipient_snapshot(repository, "octocat"); });
     },
     1, kSnapshotRecordTexts},
    // The message, which a 27-byte text needs.
    {"recipient_snapshot_not_found",
     [] {
         const db::RecipientRepository repository;
         return count([&] { return api::recipient_snapshot(repository, "octocat"); });
     },
     0,
     {27}},
    // A table entry and, in a new table, its buckets; the id is short.
    {"first_save",
     [] {
         db::RecipientRepository repository;
         sync::MergeResult merged = sync::merge_recipient(scenarios::store_and_snapshot_input());
         return count([&] { return repository.save_recipient(std::move(merged.recipient), 0); });
     },
     2,
     {7}},
    {"accepted_replace",
     [] {
         db::RecipientRepository repository = stored_snapshot_scenario();
         sync::MergeResult merged = sync::merge_recipient(scenarios::store_and_snapshot_input());
         return count([&] { return repository.save_recipient(std::move(merged.recipient), 1); });
     },
     0},
    {"refused_save",
     [] {
         db::RecipientRepository repository = stored_snapshot_scenario();
         sync::MergeResult merged = sync::merge_recipient(scenarios::store_and_snapshot_input());
         return count([&] { return repository.save_recipient(std::move(merged.recipient), 9); });
     },
     0},
    // The lookups build no key, even for an id past the buffer.
    {"lookup_key_find_recipient_missing",
     [] {
         const db::RecipientRepository repository = stored_snapshot_scenario();
         return count([&] { return repository.find_recipient(kLongId); });
     },
     0},
    {"lookup_key_find_conflict_notes_missing",
     [] {
         const db::RecipientRepository repository = stored_snapshot_scenario();
         return count([&] { return repository.find_conflict_notes(kLongId); });
     },
     0},
    {"lookup_key_find_conflict_notes_empty_list",
     [] {
         const db::RecipientRepository repository = stored_snapshot_scenario();
         return count([&] { return repository.find_conflict_notes("octocat"); });
     },
     0},
    {"lookup_key_save_conflict_notes_replacing",
     [] {
         db::RecipientRepository repository;
         repository.save_conflict_notes(kLongId, {});
         return count([&] {
             repository.save_conflict_notes(kLongId, {});
             return 0;
         });
     },
     0},
    {"lookup_key_accepted_replace_long_id",
     [] {
         db::RecipientRepository repository;
         if (!repository.save_recipient({.recipient_id = kLongId}, 0)) {
             ADD_FAILURE() << "setup save refused";
         }
         sync::MergedRecipient record{.recipient_id = kLongId};
         return count([&] { return repository.save_recipient(std::move(record), 1); });
     },
     0},
};

class AllocationFloor : public testing::TestWithParam<Floor> {};

TEST_P(AllocationFloor, IsMetExactly) {
    const Floor& floor = GetParam();
    EXPECT_EQ(floor.measure(), floor.allocations());
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFloor, testing::ValuesIn(kFloors),
                         [](const testing::TestParamInfo<Floor>& param_info) {
                             return std::string(param_info.param.label);
                         });

}  // namespace
