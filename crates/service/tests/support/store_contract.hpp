// The contract every recipient store keeps, written once as a typed GoogleTest suite. A store
// type provides `open(orders, shipments)` and the repository's operations with results as
// values (see MemoryStore); a test executable instantiates the suite for each store it has:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Memory, StoreContract, contract::MemoryStore);
// Include this header in exactly one file per executable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service.hpp"

namespace contract {

using service::ServiceError;
using service::db::StoredOrder;
using service::db::StoredRecipient;
using service::db::StoredShipment;
using service::db::VersionConflict;
using service::sync::ConflictNote;
using service::sync::MergedRecipient;

// Why a save did not happen, for either store.
using SaveError = std::variant<VersionConflict, ServiceError>;

// The in-memory repository behind the contract's interface; it never fails.
class MemoryStore {
public:
    // The constructor is private, so a test gets its store here, filled with orders and shipments
    // from the start. The interface has no call that adds either later, so a test must hand over
    // all it needs at this point.
    static MemoryStore open(std::vector<StoredOrder> orders,
                            std::vector<StoredShipment> shipments) {
        return MemoryStore(
            service::db::RecipientRepository(std::move(orders), std::move(shipments)));
    }

    // On success the value is the version now stored, the number a caller passes as `expected` for
    // its next save of the same id. A refusal comes back as a value too, never as a test failure,
    // so that tests can compare it.
    std::expected<std::int64_t, SaveError> save_recipient(MergedRecipient recipient,
                                                          std::int64_t expected) {
        auto saved = repository_.save_recipient(std::move(recipient), expected);
        if (!saved) {
            // The repository's own error is put into the variant, so a refusal has the same type
            // whichever store the suite runs on and one `EXPECT_EQ` against a `VersionConflict`
            // serves them all.
            return std::unexpected(SaveError(saved.error()));
        }
        return *saved;
    }
    std::expected<void, ServiceError> save_conflict_notes(std::string_view id,
                                                          std::vector<ConflictNote> notes) {
        repository_.save_conflict_notes(id, std::move(notes));
        // An empty `expected<void, …>` means success. Saving notes has no version check here, so
        // there is nothing to refuse.
        return {};
    }
    // Two layers answer two questions: the outer `expected` says whether the store could answer,
    // the inner optional whether the id is known. An unknown id is therefore a successful call
    // holding nothing, not an error.
    std::expected<std::optional<StoredRecipient>, ServiceError> find_recipient(
        std::string_view id) const {
        return repository_.find_recipient(id);
    }
    std::expected<std::vector<std::optional<StoredRecipient>>, ServiceError> find_recipients(
        std::span<const std::string_view> ids) const {
        return repository_.find_recipients(ids);
    }
    std::expected<std::optional<std::vector<ConflictNote>>, ServiceError> find_conflict_notes(
        std::string_view id) const {
        return repository_.find_conflict_notes(id);
    }
    // The snapshot is built by the free function over the repository, not by the store itself, and
    // an unknown id is an error here, unlike in the lookups.
    std::expected<service::api::RecipientSnapshot, ServiceError> snapshot(
        std::string_view id) const {
        return service::api::recipient_snapshot(repository_, id);
    }
    // Takes the recipient and its conflict notes as one unit under one version check, and reports
    // a refusal in the same form as `save_recipient`.
    std::expected<std::int64_t, SaveError> save_merge(service::sync::MergeResult result,
                                                      std::int64_t expected) {
        auto saved = repository_.save_merge(std::move(result), expected);
        if (!saved) {
            return std::unexpected(SaveError(saved.error()));
        }
        return *saved;
    }
    std::expected<bool, ServiceError> erase_recipient(std::string_view id) {
        return repository_.erase_recipient(id);
    }
    // `providers` is a callable that yields the merge input, not the input itself. The caller
    // passes no expected version, and the error type has no separate place for a version conflict.
    template <typename Providers>
    std::expected<std::int64_t, ServiceError> merge_and_save(std::string_view id,
                                                             Providers providers) {
        return service::api::merge_and_save(repository_, id, std::move(providers));
    }

private:
    explicit MemoryStore(service::db::RecipientRepository repository)
        : repository_(std::move(repository)) {}
    service::db::RecipientRepository repository_;
};

// A record with just an id, a name and a version, the other fields at their defaults. `version`
// plays two parts in the tests: in a record to save it is the carried number, which the store must
// ignore, and in an expected record it is the number the store must have assigned.
inline MergedRecipient recipient(std::string id, std::optional<std::string> discord = "octo",
                                 std::int64_t version = 0) {
    return {
        .recipient_id = std::move(id), .discord_username = std::move(discord), .version = version};
}

// Every field of a record filled from `text`, lists in a fixed order, one list left empty and
// one optional text present but empty, so that a store that mixes up absent and empty, reorders
// or drops anything shows it.
inline MergedRecipient full_record(const std::string& id, const std::string& text) {
    // For the text "x" this gives the id "xg", the name "dx", the message "x!" and the missing
    // fields "x", "", "stale", "xx". For the empty text the missing fields are "", "", "stale",
    // "", so a store that drops duplicates or empty entries shows it. `list_1` begins with "z" and
    // ends with "a", so it is never in ascending order and a store that sorts is caught as well.
    return {.recipient_id = id,
            .github_id = text + "g",
            .shopify_customer_id = std::string(),
            .shopify_order_id = std::nullopt,
            .discord_username = "d" + text,
            .attr_1 = text,
            .missing_fields = {text, "", "stale", text + text},
            .discrepancy = {.warning = true, .message = text + "!"},
            .manual_overrides = {.discord_username = "m" + text},
            .version = 0,
            .attr_5 = std::nullopt,
            .attr_7 = text + "7",
            .attr_8 = std::string(),
            .list_1 = {"z", text, "a"},
            .list_2 = {}};
}

// Texts a store must keep byte for byte.
struct HostileText {
    const char* label;
    // A `std::string` and not a C string, because the length must count: some of the texts hold
    // NUL bytes.
    std::string text;
};
inline std::vector<HostileText> hostile_texts() {
    using namespace std::string_literals;
    // The `s` suffix keeps the NUL bytes: "a\0b\0"s is 4 bytes long, while the same literal read
    // as a C string would end after "a". In the raw string, \x00 stays four visible characters.
    // The last text is 1,048,576 times "x" plus "end", 1,048,579 bytes, and its ending shows a
    // store that cuts long values off.
    return {
        {"empty", ""},
        {"NUL bytes", "a\0b\0"s},
        {"invalid UTF-8", "\xFF\xFE\xC0\xAF\xED\xA0\x80"},
        {"quotes and backslashes", R"(it's "quoted" \ \\ \x00 $1 %s)"},
        {"SQL", "'; DROP TABLE service_recipients; --"},
        {"non-ASCII", "caf\xC3\xA9 \xF0\x9F\x90\x99"},
        {"1 MiB", std::string(std::size_t{1} << 20U, 'x') + "end"},
    };
}

// The helpers below unwrap a store's answer and record a failure when the store itself failed, so
// the tests can compare plain values. The base class depends on `Store`, so the tests must reach
// them through `this->`.
template <typename Store>
class StoreContract : public testing::Test {
protected:
    Store open(std::vector<StoredOrder> orders = {}, std::vector<StoredShipment> shipments = {}) {
        return Store::open(std::move(orders), std::move(shipments));
    }

    static std::optional<StoredRecipient> found(
        const std::expected<std::optional<StoredRecipient>, ServiceError>& result) {
        // The error is streamed only when the check fails, so `error()` is not called on a result
        // that holds a value. The check does not end the test: a failed call then reads as "not
        // found", and a test that expects nothing to be found still fails because of this line.
        EXPECT_TRUE(result.has_value()) << result.error();
        return result ? *result : std::nullopt;
    }
    static std::optional<std::vector<ConflictNote>> notes(
        const std::expected<std::optional<std::vector<ConflictNote>>, ServiceError>& result) {
        EXPECT_TRUE(result.has_value()) << result.error();
        return result ? *result : std::nullopt;
    }
    // Answers -1 for a refused save, a version that no test here expects, so the comparison in the
    // caller fails as well and shows which save it was. Use it where the save should succeed;
    // tests of a refusal compare the raw result instead.
    static std::int64_t saved(const std::expected<std::int64_t, SaveError>& result) {
        EXPECT_TRUE(result.has_value());
        return result.value_or(-1);
    }
};

// Declares the suite without binding it to a store. The tests that follow are patterns, which run
// only after the registration at the end and an instantiation in the test executable.
TYPED_TEST_SUITE_P(StoreContract);

TYPED_TEST_P(StoreContract, EmptyFindsNothing) {
    auto store = this->open();
    EXPECT_EQ(this->found(store.find_recipient("octocat")), std::nullopt);
    EXPECT_EQ(this->found(store.find_recipient("")), std::nullopt);
    // The expected value is an empty optional, not an empty list: notes never saved and notes
    // saved as an empty list are different answers.
    EXPECT_EQ(this->notes(store.find_conflict_notes("octocat")),
              (std::optional<std::vector<ConflictNote>>()));
}

// A batch lookup answers each id as find_recipient does, in the order given: an id given twice
// twice, an unknown one (or one differing in a byte) as nothing, orders and shipments joined.
TYPED_TEST_P(StoreContract, FindRecipientsAnswersEachIdInOrderAsFindRecipientDoes) {
    // Only "b" has an order and a shipment, so the comparison below covers a joined record as well
    // as a bare one.
    auto store = this->open({{.order_id = "o1", .recipient_id = "b"}},
                            {{.shipment_id = "s1", .order_id = "o1", .active = true}});
    ASSERT_EQ(this->saved(store.save_recipient(recipient("a", "alpha", 0), 0)), 1);
    ASSERT_EQ(this->saved(store.save_recipient(recipient("b", "beta", 0), 0)), 1);
    // The second save lifts "b" to version 2 while "a" stays at 1, so an answer taken from an
    // older state or from the wrong record is visible in the version.
    ASSERT_EQ(this->saved(store.save_recipient(recipient("b", "beta", 1), 1)), 2);
    const std::vector<std::string_view> ids = {"b", "missing", "a", "b", "B", ""};
    const auto batch = store.find_recipients(ids);
    ASSERT_TRUE(batch) << batch.error();
    // Must hold before the loop, which indexes the batch by the positions of `ids`.
    ASSERT_EQ(batch->size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        // The single lookup is the yardstick: position 0 and position 3 must both equal the full
        // record of "b", and "missing", "B" and "" must each keep a place of their own that holds
        // nothing. Leaving unknown ids out would shift later answers to the wrong id.
        EXPECT_EQ((*batch)[i], this->found(store.find_recipient(ids[i])));
    }
    // The loop alone would pass if both lookups were wrong in the same way, so a few facts are
    // pinned directly.
    ASSERT_TRUE((*batch)[0]);
    EXPECT_EQ((*batch)[0]->recipient.version, 2);
    EXPECT_EQ((*batch)[0]->orders.size(), 1U);
    EXPECT_EQ((*batch)[0]->shipments.size(), 1U);
    EXPECT_EQ((*batch)[1], std::nullopt);
    // No ids is a valid question with an empty answer, not an error.
    const auto none = store.find_recipients({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TYPED_TEST_P(StoreContract, FirstSaveIsVersionOneWhateverWasExpectedOrCarried) {
    // For an id the store has never held, no expected version can be wrong, so even the two ends
    // of the 64-bit range must be accepted without a conflict or an overflow. An id that was
    // erased is treated differently; see the erasure test.
    const std::int64_t expected_versions[] = {0,
                                              1,
                                              42,
                                              -1,
                                              std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max()};
    auto store = this->open();
    int n = 0;
    for (const std::int64_t expected : expected_versions) {
        SCOPED_TRACE(expected);
        // Each round needs a new id: a second save under the same one would meet the version
        // check, and this test is about first saves.
        const std::string id = "id" + std::to_string(n++);
        EXPECT_EQ(this->saved(store.save_recipient(recipient(id, "octo", 7), expected)), 1);
        const auto stored = this->found(store.find_recipient(id));
        ASSERT_TRUE(stored);
        // The record went in carrying version 7 and must come out with 1, all else unchanged: the
        // store assigns the number and does not trust the one in the record.
        EXPECT_EQ(stored->recipient, recipient(id, "octo", 1));
        EXPECT_TRUE(stored->orders.empty());
        EXPECT_TRUE(stored->shipments.empty());
    }
}

TYPED_TEST_P(StoreContract, OnlyTheStoredVersionIsAcceptedAndARefusalChangesNothing) {
    auto store = this->open();
    ASSERT_EQ(this->saved(store.save_recipient(recipient("octocat", "one"), 0)), 1);
    // The expected version 1 matches what is stored, so the save goes through and yields 2. The 99
    // carried in the record counts for nothing.
    EXPECT_EQ(this->saved(store.save_recipient(recipient("octocat", "two", 99), 1)), 2);
    // With version 2 stored, these are an absent read (0), a stale one (1), one ahead (3) and a
    // negative number. A check such as "not older than the stored one" would wrongly let 3 pass;
    // only equality is right.
    for (const std::int64_t expected :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}, std::int64_t{-2}}) {
        SCOPED_TRACE(expected);
        // The refusal names both numbers, the one the caller expected and the 2 that is stored, so
        // a caller can see how far it is behind.
        EXPECT_EQ(store.save_recipient(recipient("octocat", "refused"), expected),
                  std::unexpected(SaveError(VersionConflict{.expected = expected, .actual = 2})));
    }
    EXPECT_EQ(this->found(store.find_recipient("octocat"))->recipient,
              recipient("octocat", "two", 2));
    // A save replaces the whole record: the absent name overwrites "two" and is not taken to mean
    // "leave as it is".
    EXPECT_EQ(this->saved(store.save_recipient(recipient("octocat", std::nullopt), 2)), 3);
    EXPECT_EQ(this->found(store.find_recipient("octocat"))->recipient,
              recipient("octocat", std::nullopt, 3));
}

TYPED_TEST_P(StoreContract, IdsAreComparedByteForByte) {
    auto store = this->open();
    using namespace std::string_literals;
    // The pairs catch different slips: letter case, a trailing space that is trimmed, an empty id
    // taken as absent, and a text cut at its NUL byte, which would turn "octo\0cat" into "octo".
    const std::string ids[] = {"octocat", "Octocat", "octocat ", "", "octo\0cat"s, "octo"};
    for (const std::string& id : ids) {
        // Each save must answer 1. If a store took two of these ids for one, the later save would
        // find version 1 where 0 was expected and be refused.
        ASSERT_EQ(this->saved(store.save_recipient(recipient(id, "for " + id), 0)), 1);
    }
    for (const std::string& id : ids) {
        EXPECT_EQ(this->found(store.find_recipient(id))->recipient.discord_username, "for " + id);
    }
    EXPECT_EQ(this->found(store.find_recipient("OCTOCAT")), std::nullopt);
    // Five bytes, a prefix of "octo\0cat" and one byte longer than "octo", so it must match
    // neither.
    EXPECT_EQ(this->found(store.find_recipient("octo\0"s)), std::nullopt);
}

TYPED_TEST_P(StoreContract, KeepsEveryTextByteForByte) {
    auto store = this->open();
    for (const HostileText& hostile : hostile_texts()) {
        SCOPED_TRACE(hostile.label);
        // The text as the id too: ids of any length and content are keys.
        const MergedRecipient record = full_record(hostile.text, hostile.text);
        // All texts share one store, and each is a new id there, hence version 1 every time.
        ASSERT_EQ(this->saved(store.save_recipient(record, 0)), 1);
        // The version is the one field the store may change, so the stored record must equal the
        // input with 0 replaced by 1.
        MergedRecipient expected = record;
        expected.version = 1;
        EXPECT_EQ(this->found(store.find_recipient(hostile.text))->recipient, expected);

        // The two notes hold an absent value and an empty one in the same kinds of field, so a
        // store that folds one into the other fails. The second note also names another recipient
        // than the id it is saved under, and that must survive as given.
        const std::vector<ConflictNote> notes = {{.recipient_id = hostile.text,
                                                  .field = hostile.text,
                                                  .incoming_value = hostile.text,
                                                  .existing_value = std::nullopt,
                                                  .message = hostile.text},
                                                 {.recipient_id = "",
                                                  .field = "f",
                                                  .incoming_value = "",
                                                  .existing_value = hostile.text}};
        ASSERT_TRUE(store.save_conflict_notes(hostile.text, notes));
        EXPECT_EQ(this->notes(store.find_conflict_notes(hostile.text)), notes);
    }
    // A 1 MiB id differs from another in its last byte only.
    const std::string long_id(std::size_t{1} << 20U, 'k');
    // A store that compared or indexed only a leading part of the id would take the second save
    // for the first id and refuse it, as version 1 would be stored where 0 was expected.
    ASSERT_EQ(this->saved(store.save_recipient(recipient(long_id + "a", "a"), 0)), 1);
    ASSERT_EQ(this->saved(store.save_recipient(recipient(long_id + "b", "b"), 0)), 1);
    EXPECT_EQ(this->found(store.find_recipient(long_id + "b"))->recipient.discord_username, "b");
    // The shared 1 MiB beginning was never saved as an id, so finding a record here would mean
    // that prefixes match.
    EXPECT_EQ(this->found(store.find_recipient(long_id)), std::nullopt);
}

TYPED_TEST_P(StoreContract, NotesAreReplacedWholeAndNeedNoRecipient) {
    auto store = this->open();
    // The notes name "a" but are saved under "nobody": the id passed to the call is the key, and
    // the field inside a note is just data.
    const std::vector<ConflictNote> first = {{.recipient_id = "a", .message = "one"},
                                             {.recipient_id = "a", .message = "two"}};
    const std::vector<ConflictNote> second = {{.recipient_id = "a", .message = "three"}};
    ASSERT_TRUE(store.save_conflict_notes("nobody", first));
    EXPECT_EQ(this->notes(store.find_conflict_notes("nobody")), first);
    EXPECT_EQ(this->found(store.find_recipient("nobody")), std::nullopt)
        << "notes for an id do not make a recipient";
    // The new list is shorter than the old one, so a store that overwrites entry by entry, or
    // appends, would leave "two" behind.
    ASSERT_TRUE(store.save_conflict_notes("nobody", second));
    EXPECT_EQ(this->notes(store.find_conflict_notes("nobody")), second);
    ASSERT_TRUE(store.save_conflict_notes("nobody", {}));
    EXPECT_EQ(this->notes(store.find_conflict_notes("nobody")), std::vector<ConflictNote>{})
        << "an empty list stays a list";
    EXPECT_EQ(this->notes(store.find_conflict_notes("Nobody")),
              (std::optional<std::vector<ConflictNote>>()));
}

TYPED_TEST_P(StoreContract, LookupJoinsOwnOrdersAndTheirActiveShipmentsOnceInOrder) {
    const auto order = [](std::string id, std::string owner) {
        return StoredOrder{.order_id = std::move(id), .recipient_id = std::move(owner)};
    };
    const auto shipment = [](const std::string& id, std::string order_id, bool active) {
        return StoredShipment{.shipment_id = id,
                              .order_id = std::move(order_id),
                              .shipment_text = id,
                              .active = active};
    };
    // The first of two orders with the id "A", filled with edge values: a present but empty text,
    // an empty entry inside an unsorted list and the lowest 64-bit number.
    const StoredOrder full_order{.order_id = "A",
                                 .recipient_id = "octocat",
                                 .order_text_1 = "t1",
                                 .order_text_2 = "",
                                 .order_list = {"y", "", "x"},
                                 .order_value = std::numeric_limits<std::int64_t>::min()};
    // The orders include one of another recipient, one whose owner differs in letter case, and "A"
    // twice. The shipments include an inactive one, one for an order that does not exist and one
    // for each foreign order, none of which may reach "octocat".
    auto store = this->open({full_order, order("X", "other"), order("B", "octocat"),
                             order("A", "octocat"), order("C", "Octocat")},
                            {shipment("sB1", "B", true),
                             shipment("sX", "X", true),
                             shipment("sA1", "A", true),
                             shipment("sA-off", "A", false),
                             shipment("sLost", "nowhere", true),
                             shipment("sC", "C", true),
                             {.shipment_id = "sB2",
                              .order_id = "B",
                              .shipment_text = "",
                              .shipment_text_1 = "s1",
                              .shipment_text_2 = std::nullopt,
                              .active = true,
                              .shipment_value = -7}});
    ASSERT_EQ(this->saved(store.save_recipient(recipient("octocat"), 0)), 1);
    ASSERT_EQ(this->saved(store.save_recipient(recipient("other"), 0)), 1);

    const auto mine = this->found(store.find_recipient("octocat"));
    ASSERT_TRUE(mine);
    // Orders are not merged by id: both with the id "A" come back, in the order they were given,
    // with "B" between them.
    EXPECT_EQ(mine->orders,
              (std::vector<StoredOrder>{full_order, order("B", "octocat"), order("A", "octocat")}));
    std::vector<std::string> shipment_ids;
    for (const StoredShipment& s : mine->shipments) {
        shipment_ids.push_back(s.shipment_id);
    }
    // The sequence is that of the shipments, not of the orders: "sB2" comes last though its order
    // "B" stands before the second "A". "sA1" appears once although two orders match it, which a
    // plain join of the two tables would return twice.
    EXPECT_EQ(shipment_ids, (std::vector<std::string>{"sB1", "sA1", "sB2"}));
    EXPECT_EQ(mine->shipments.back().shipment_text_1, "s1");
    EXPECT_EQ(mine->shipments.back().shipment_value, -7);

    const auto other = this->found(store.find_recipient("other"));
    ASSERT_TRUE(other);
    // One shipment and no more shows that the join is bound to the owner in this direction too.
    ASSERT_EQ(other->shipments.size(), 1U);
    EXPECT_EQ(other->shipments.front().shipment_id, "sX");
    EXPECT_EQ(this->found(store.find_recipient("Octocat")), std::nullopt)
        << "orders alone do not make a recipient";
}

TYPED_TEST_P(StoreContract, SnapshotIsTheSameForEveryStore) {
    auto store = this->open(
        {{.order_id = "o1", .recipient_id = "octocat", .order_text_1 = "t"}},
        {{.shipment_id = "s1", .order_id = "o1", .shipment_text = "on its way", .active = true}});
    // The input reports a missing customer id, so the merged record carries a discrepancy for the
    // snapshot to show. Going through the real merge keeps the test close to the records a store
    // gets in use.
    const auto merged = service::sync::merge_recipient({
        .github = {.github_id = "gh-1", .discord_username = "octo", .github_login = "octocat"},
        .shopify_customer = {.missing_fields = {"shopify_customer_id"}},
    });
    ASSERT_EQ(this->saved(store.save_recipient(merged.recipient, 0)), 1);
    const auto snapshot = store.snapshot("octocat");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->display_name, "octo");
    EXPECT_TRUE(snapshot->discrepancy_warning);
    EXPECT_EQ(snapshot->selected_order_id, "o1");
    EXPECT_EQ(snapshot->shipment_texts, std::vector<std::string>{"on its way"});
    EXPECT_EQ(snapshot->order_count, 1U);

    // The message is compared word for word, with the quote in the id left as it is, so stores may
    // not phrase or escape this error differently.
    EXPECT_EQ(store.snapshot("octo\"cat"),
              std::unexpected(
                  ServiceError(ServiceError::Kind::NotFound, "recipient octo\"cat not found")));
}

TYPED_TEST_P(StoreContract, EraseRemovesTheRecipientItsNotesOrdersAndOnlyTheShipmentsLeftAlone) {
    const auto shipment = [](std::string id, std::string order_id) {
        return StoredShipment{.shipment_id = std::move(id),
                              .order_id = std::move(order_id),
                              .shipment_text = "t",
                              .active = true};
    };
    // The order id "shared" belongs to both recipients. Erasing "octocat" must remove its own row
    // of that order but keep "s-shared", which "other" still reaches, while "s-mine" is left
    // without an order and goes.
    auto store = this->open({{.order_id = "mine", .recipient_id = "octocat"},
                             {.order_id = "shared", .recipient_id = "octocat"},
                             {.order_id = "shared", .recipient_id = "other"},
                             {.order_id = "theirs", .recipient_id = "other"}},
                            {shipment("s-mine", "mine"), shipment("s-shared", "shared"),
                             shipment("s-theirs", "theirs")});
    ASSERT_EQ(this->saved(store.save_recipient(recipient("octocat"), 0)), 1);
    // Raises the version to 2 before the erasure, so that a history the store remembers (next
    // version 3) can be told from a fresh start (next version 1).
    ASSERT_EQ(this->saved(store.save_recipient(recipient("octocat"), 1)), 2);
    ASSERT_EQ(this->saved(store.save_recipient(recipient("other"), 0)), 1);
    ASSERT_TRUE(store.save_conflict_notes("octocat", {{.recipient_id = "octocat"}}));
    // Taken before the erasure and compared as a whole afterwards, so any loss in the other
    // recipient's record, orders or shipments shows.
    const auto other_before = this->found(store.find_recipient("other"));

    EXPECT_EQ(store.erase_recipient("octocat"), true);
    EXPECT_EQ(this->found(store.find_recipient("octocat")), std::nullopt);
    EXPECT_EQ(this->notes(store.find_conflict_notes("octocat")),
              (std::optional<std::vector<ConflictNote>>()));
    EXPECT_EQ(this->found(store.find_recipient("other")), other_before)
        << "the other recipient keeps its orders and the shipments of the order id it shares";
    EXPECT_EQ(store.erase_recipient("octocat"), false) << "nothing is left to remove";

    // A writer that read the id before the erasure is refused, as if it had read it absent
    // (actual 0); one that read it absent saves it anew above every version it held, without
    // the erased orders.
    for (const std::int64_t stale : {std::int64_t{2}, std::int64_t{1}, std::int64_t{7}}) {
        // This is where an erased id differs from one never held, for which any expected version
        // is accepted. The store has to remember the erasure: otherwise a writer still holding old
        // data would bring the erased record back.
        EXPECT_EQ(store.save_recipient(recipient("octocat"), stale),
                  std::unexpected(SaveError(VersionConflict{.expected = stale, .actual = 0})));
        // The merge path must refuse in the same way and leave its note unsaved, which the checks
        // after the loop confirm.
        EXPECT_EQ(store.save_merge(
                      {.recipient = recipient("octocat"), .conflict_notes = {{.message = "stale"}}},
                      stale),
                  std::unexpected(SaveError(VersionConflict{.expected = stale, .actual = 0})));
    }
    EXPECT_EQ(this->found(store.find_recipient("octocat")), std::nullopt);
    EXPECT_EQ(this->notes(store.find_conflict_notes("octocat")),
              (std::optional<std::vector<ConflictNote>>()))
        << "a refused merge stored its notes";
    // The last version held was 2, so the new record gets 3. Starting again at 1 would let the
    // numbers repeat, and a writer that read version 2 before the erasure could then match a
    // different record.
    ASSERT_EQ(this->saved(store.save_recipient(recipient("octocat"), 0)), 3);
    const auto again = this->found(store.find_recipient("octocat"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->recipient.version, 3);
    EXPECT_TRUE(again->orders.empty());
    EXPECT_TRUE(again->shipments.empty());
    ASSERT_EQ(this->saved(store.save_recipient(recipient("octocat"), 3)), 4);
    ASSERT_TRUE(store.erase_recipient("octocat"));
    // Version 4 was erased, so the next is 5: the remembered number must move on with each erasure
    // and not stay at the 2 of the first. It also shows that `save_merge` continues the same
    // numbering.
    EXPECT_EQ(this->saved(store.save_merge({.recipient = recipient("octocat")}, 0)), 5)
        << "a second erasure keeps the later version";

    // Notes alone, or orders alone, are something to remove too; ids are exact.
    ASSERT_TRUE(store.save_conflict_notes("notes-only", {}));
    // The wrong letter case must report nothing removed and also remove nothing, which the next
    // line proves by still finding something. The notes there are an empty list, and that counts
    // as something stored.
    EXPECT_EQ(store.erase_recipient("Notes-only"), false);
    EXPECT_EQ(store.erase_recipient("notes-only"), true);
    EXPECT_EQ(store.erase_recipient("other"), true);
    // "other" was erased at version 1 and so returns as 2, without the orders it had before.
    ASSERT_EQ(this->saved(store.save_recipient(recipient("other"), 0)), 2);
    EXPECT_TRUE(this->found(store.find_recipient("other"))->orders.empty());
}

TYPED_TEST_P(StoreContract, SaveMergeStoresTheNotesOnlyWithAnAcceptedRecipient) {
    auto store = this->open();
    // The id is fixed so that every merge in this test competes for the same record, and only the
    // name and the notes vary.
    const auto merge = [](std::string username, std::vector<ConflictNote> notes) {
        return service::sync::MergeResult{
            .recipient = recipient("octocat", std::move(username)),
            .conflict_notes = std::move(notes),
        };
    };
    const std::vector<ConflictNote> first = {{.recipient_id = "octocat", .message = "first"}};
    const std::vector<ConflictNote> second = {{.recipient_id = "octocat", .message = "second"},
                                              {.recipient_id = "octocat", .message = "more"}};
    ASSERT_EQ(this->saved(store.save_merge(merge("one", first), 0)), 1);
    EXPECT_EQ(this->notes(store.find_conflict_notes("octocat")), first);

    // One number below the stored version 1 and one above it. Both merges bring a new name and new
    // notes, so a store that wrote either part before checking the version would be caught by the
    // two lookups that follow.
    for (const std::int64_t expected : {std::int64_t{0}, std::int64_t{2}}) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(store.save_merge(merge("refused", second), expected),
                  std::unexpected(SaveError(VersionConflict{.expected = expected, .actual = 1})));
        EXPECT_EQ(this->found(store.find_recipient("octocat"))->recipient,
                  recipient("octocat", "one", 1));
        EXPECT_EQ(this->notes(store.find_conflict_notes("octocat")), first)
            << "a refused merge leaves the notes as they were";
    }

    ASSERT_EQ(this->saved(store.save_merge(merge("two", second), 1)), 2);
    EXPECT_EQ(this->found(store.find_recipient("octocat"))->recipient,
              recipient("octocat", "two", 2));
    EXPECT_EQ(this->notes(store.find_conflict_notes("octocat")), second);
    ASSERT_EQ(this->saved(store.save_merge(merge("three", {}), 2)), 3);
    // A merge without notes clears the earlier ones, leaving an empty list. Treating it as
    // "nothing to write" would keep notes that no longer fit the record.
    EXPECT_EQ(this->notes(store.find_conflict_notes("octocat")), std::vector<ConflictNote>{});
    // A refused first save of another id stores no notes for it either.
    ASSERT_TRUE(store.erase_recipient("octocat"));
    // Erasing turns the empty list into no list at all.
    EXPECT_EQ(this->notes(store.find_conflict_notes("octocat")),
              (std::optional<std::vector<ConflictNote>>()));
}

TYPED_TEST_P(StoreContract, MergeAndSaveMergesOverWhatIsStored) {
    auto store = this->open();
    service::sync::MergeInput providers{
        .github = {.github_id = "gh-1", .discord_username = "octo", .github_login = "octocat"},
    };
    // Captures `providers` by reference but returns a copy: a change made to the variable later is
    // seen by the next call, and each merge gets values of its own to consume.
    const auto from_providers = [&] { return providers; };
    EXPECT_EQ(store.merge_and_save("octocat", from_providers), 1);
    // The stored record now carries a manual override, which the next merge keeps over the
    // provider's changed name, noting the disagreement.
    auto stored = this->found(store.find_recipient("octocat"));
    ASSERT_TRUE(stored);
    // Works on a copy of what is stored, so the fields the first merge set are saved again
    // unchanged. The override and the name in effect are set together, as a merged record would
    // have them.
    MergedRecipient overridden = stored->recipient;
    overridden.manual_overrides.discord_username = "manual";
    overridden.discord_username = "manual";
    ASSERT_EQ(this->saved(store.save_recipient(overridden, 1)), 2);
    providers.github.discord_username = "renamed";

    // No version is passed in: the call has to pick up the stored record at version 2 by itself,
    // both to see the override and to be allowed to save 3.
    EXPECT_EQ(store.merge_and_save("octocat", from_providers), 3);
    stored = this->found(store.find_recipient("octocat"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->recipient.discord_username, "manual");
    EXPECT_EQ(stored->recipient.version, 3);
    const auto notes = this->notes(store.find_conflict_notes("octocat"));
    ASSERT_TRUE(notes);
    EXPECT_FALSE(notes->empty()) << "the merge's notes are saved with it";
}

// Providers whose records merge into another id than the one asked for (a login of other
// letter case, or an empty id asked for) are refused before anything is saved, under either id.
TYPED_TEST_P(StoreContract, MergeAndSaveRefusesRecordsOfAnotherIdAndSavesNothing) {
    // The first pair differs in letter case alone; the other two have an empty id on one side,
    // which must be treated as an ordinary id that does not match, not as "any".
    const struct {
        const char* asked;
        const char* login;
    } cases[] = {{"octocat", "Octocat"}, {"", "octocat"}, {"octocat", ""}};
    for (const auto& mismatch : cases) {
        SCOPED_TRACE(std::string(mismatch.asked) + " <- " + mismatch.login);
        // A new store for each case, so the lookups at the end cannot be affected by an earlier
        // round.
        auto store = this->open();
        const auto saved = store.merge_and_save(mismatch.asked, [&] {
            return service::sync::MergeInput{.github = {.github_id = "gh-1",
                                                        .discord_username = "octo",
                                                        .github_login = mismatch.login}};
        });
        // For the first case the message must read "… merge into recipient Octocat, not octocat;
        // nothing was saved": the id the records lead to comes first, the one asked for second.
        // The kind is `Conflict`, so a caller can tell it from an id that was not found.
        EXPECT_EQ(saved,
                  std::unexpected(ServiceError(
                      ServiceError::Kind::Conflict,
                      std::string("merge_and_save: the providers' records merge into "
                                  "recipient ") +
                          mismatch.login + ", not " + mismatch.asked + "; nothing was saved")));
        // Both ids are looked up because a wrong save could land under either, the one asked for
        // or the one the login gives.
        EXPECT_EQ(this->found(store.find_recipient(mismatch.asked)), std::nullopt);
        EXPECT_EQ(this->found(store.find_recipient(mismatch.login)), std::nullopt);
    }
}

// A new test must be added to this list as well as written above: GoogleTest compares the two, and
// a test defined but not listed stops the executable at start-up instead of being skipped in
// silence.
REGISTER_TYPED_TEST_SUITE_P(
    StoreContract, EmptyFindsNothing, FindRecipientsAnswersEachIdInOrderAsFindRecipientDoes,
    FirstSaveIsVersionOneWhateverWasExpectedOrCarried,
    OnlyTheStoredVersionIsAcceptedAndARefusalChangesNothing, IdsAreComparedByteForByte,
    KeepsEveryTextByteForByte, NotesAreReplacedWholeAndNeedNoRecipient,
    LookupJoinsOwnOrdersAndTheirActiveShipmentsOnceInOrder, SnapshotIsTheSameForEveryStore,
    EraseRemovesTheRecipientItsNotesOrdersAndOnlyTheShipmentsLeftAlone,
    SaveMergeStoresTheNotesOnlyWithAnAcceptedRecipient, MergeAndSaveMergesOverWhatIsStored,
    MergeAndSaveRefusesRecordsOfAnotherIdAndSavesNothing);

}  // namespace contract
