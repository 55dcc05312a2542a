/*
 * Checks what recipient_snapshot derives from a repository: the display name, the flags, the order
 * it selects, the shipment lists and the error for an unknown id. Each test fills a repository of
 * its own, saves recipients with expected version 0 and then asks for a snapshot by id. Orders and
 * shipments take another path: the order and shipment helpers build them, and snapshot_of hands
 * them to the repository's constructor before it saves the recipients. Parameterised tables cover
 * the unknown ids and the records without orders, while the order rules have a test for each
 * situation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/recipients.hpp"
#include "support/label_name.hpp"
#include "support/scenarios.hpp"

namespace {

using namespace service;
using api::recipient_snapshot;
using api::RecipientSnapshot;
using api::SnapshotEntry;
using db::RecipientRepository;
using db::StoredOrder;
using db::StoredShipment;
using Texts = std::vector<std::string>;

const std::string kWarning = "Recipient data differs across providers or is incomplete";

TEST(RecipientSnapshot, OfTheStoredMergeResult) {
    RecipientRepository repository;
    const sync::MergeResult merged = sync::merge_recipient(scenarios::store_and_snapshot_input());
    ASSERT_EQ(repository.save_recipient(merged.recipient, 0), 1);
    repository.save_conflict_notes(merged.recipient.recipient_id, merged.conflict_notes);

    const auto snapshot = recipient_snapshot(repository, "octocat");

    // The streamed error is evaluated only if the assertion fails, which is when the result holds
    // one.
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The record is incomplete but not stale: a missing field sets the first flag, while the
    // second needs the entry "stale".
    EXPECT_EQ(*snapshot, (RecipientSnapshot{
                             .recipient_id = "octocat",
                             .display_name = "octo",
                             .discord_username = "octo",
                             .attr_1 = "1",
                             .stale = false,
                             .discrepancy_warning = true,
                             .discrepancy_message = kWarning,
                             .incomplete = true,
                             .order_count = 0,
                             .shipment_count = 0,
                             .missing_fields = {"shopify_customer_id"},
                         }));
}

struct NotFoundCase {
    const char* label;
    std::string id;
    // The message holds the id byte for byte; rendered is the debug form, in which quotes,
    // backslashes and unprintable characters are escaped.
    std::string message;
    std::string rendered;
};
void PrintTo(const NotFoundCase& c, std::ostream* out) {
    *out << c.label;
}

const NotFoundCase kNotFoundCases[] = {
    {"plain", "octocat", "recipient octocat not found",
     R"(NotFound("recipient octocat not found"))"},
    {"other letter case", "Octocat", "recipient Octocat not found",
     R"(NotFound("recipient Octocat not found"))"},
    {"empty", "", "recipient  not found", R"(NotFound("recipient  not found"))"},
    {"quote and backslash", R"(a"b\c)", R"(recipient a"b\c not found)",
     R"(NotFound("recipient a\"b\\c not found"))"},
    {"terminal escape and forged line", "x\x1B[31m\nok 1 - y",
     "recipient x\x1B[31m\nok 1 - y not found",
     R"(NotFound("recipient x\u{1b}[31m\nok 1 - y not found"))"},
    {"bidi override", "evil\xE2\x80\xAEtxt.exe", "recipient evil\xE2\x80\xAEtxt.exe not found",
     R"(NotFound("recipient evil\u{202e}txt.exe not found"))"},
};

class SnapshotNotFound : public testing::TestWithParam<NotFoundCase> {};

TEST_P(SnapshotNotFound, CarriesTheIdVerbatimAndRendersItSafely) {
    const NotFoundCase& c = GetParam();
    RecipientRepository repository;
    // A stored "octocat" gives the other ids something to be confused with, such as "Octocat". The
    // plain row asks for that very id, so it gets an empty repository instead.
    ASSERT_EQ(repository.save_recipient({.recipient_id = "octocat"}, 0), 1);
    if (c.id == "octocat") {
        repository = RecipientRepository();
    }
    // A copy to compare with afterwards: a failed lookup must not leave a trace, such as an empty
    // record under the unknown id.
    const RecipientRepository before = repository;

    const auto snapshot = recipient_snapshot(repository, c.id);

    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind(), ServiceError::Kind::NotFound);
    EXPECT_EQ(snapshot.error().message(), c.message);
    EXPECT_EQ(debug_string(snapshot.error()), c.rendered);
    EXPECT_EQ(repository, before);
}

INSTANTIATE_TEST_SUITE_P(Ids, SnapshotNotFound, testing::ValuesIn(kNotFoundCases),
                         support::LabelName{});

// Snapshots of a stored record alone, with no orders or shipments.
struct RecordCase {
    const char* label;
    sync::MergedRecipient stored;
    std::string display_name;
    bool stale;
    bool incomplete;
};
void PrintTo(const RecordCase& c, std::ostream* out) {
    *out << c.label;
}

// An absent username falls back to the id, but an empty one is a value and is shown as such. The
// stale marker has to be a whole entry with exactly these letters: "Stale", " stale " and
// "stale_data" do not count. Any entry makes the record incomplete, the marker included, so {"a",
// "stale"} sets both flags.
const RecordCase kRecordCases[] = {
    {"discord shown", {.recipient_id = "r", .discord_username = "d"}, "d", false, false},
    {"no discord falls back to id", {.recipient_id = "r"}, "r", false, false},
    {"empty discord is shown", {.recipient_id = "r", .discord_username = ""}, "", false, false},
    {"stale marker", {.recipient_id = "r", .missing_fields = {"a", "stale"}}, "r", true, true},
    {"marker in other case", {.recipient_id = "r", .missing_fields = {"Stale"}}, "r", false, true},
    {"marker with blanks", {.recipient_id = "r", .missing_fields = {" stale "}}, "r", false, true},
    {"marker as substring",
     {.recipient_id = "r", .missing_fields = {"stale_data"}},
     "r",
     false,
     true},
};

class SnapshotOfRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(SnapshotOfRecord, DerivesDisplayNameAndFlags) {
    const RecordCase& c = GetParam();
    RecipientRepository repository;
    // Saved directly, without a merge, so the discrepancy keeps its default even in the rows with
    // missing fields.
    ASSERT_EQ(repository.save_recipient(c.stored, 0), 1);

    const auto snapshot = recipient_snapshot(repository, c.stored.recipient_id);

    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->display_name, c.display_name);
    EXPECT_EQ(snapshot->discord_username, c.stored.discord_username);
    EXPECT_EQ(snapshot->stale, c.stale);
    EXPECT_EQ(snapshot->incomplete, c.incomplete);
    EXPECT_EQ(snapshot->missing_fields, c.stored.missing_fields);
    EXPECT_FALSE(snapshot->discrepancy_warning)
        << "the stored default is passed on, not recomputed";
    EXPECT_EQ(snapshot->discrepancy_message, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Records, SnapshotOfRecord, testing::ValuesIn(kRecordCases),
                         support::LabelName{});

// The default owner is the recipient that snapshot_of asks about; pass another one to build an
// order that must not be counted.
StoredOrder order(std::string id, std::optional<std::string> text_1,
                  std::optional<std::string> text_2, std::string owner = "octocat") {
    return {.order_id = std::move(id),
            .recipient_id = std::move(owner),
            .order_text_1 = std::move(text_1),
            .order_text_2 = std::move(text_2)};
}

StoredShipment shipment(std::string text, std::string order_id, bool active = true) {
    // The text is read here before it is moved below. Braced initialisers are evaluated from left
    // to right, so this order is guaranteed and the id is not built from a moved-from string.
    return {.shipment_id = "id-" + text,
            .order_id = std::move(order_id),
            .shipment_text = std::move(text),
            .active = active};
}

std::expected<RecipientSnapshot, ServiceError> snapshot_of(std::vector<StoredOrder> orders,
                                                           std::vector<StoredShipment> shipments) {
    RecipientRepository repository(std::move(orders), std::move(shipments));
    // EXPECT is needed here because a fatal ASSERT returns without a value and does not compile in
    // a function that returns one.
    EXPECT_EQ(repository.save_recipient({.recipient_id = "octocat"}, 0), 1);
    // Stores a second recipient, so that orders can belong to someone who exists and still have to
    // be left out.
    EXPECT_EQ(repository.save_recipient({.recipient_id = "other"}, 0), 1);
    return recipient_snapshot(repository, "octocat");
}

TEST(SnapshotOrders, SelectTheFirstWithTextOneAndEntriesFromTheFirstWithTextTwo) {
    // The two searches are independent: A has no first text, so B is selected, yet A is the first
    // with a second text and supplies the entry.
    const auto snapshot = snapshot_of({order("A", std::nullopt, "A2"), order("B", "B1", "B2")},
                                      {shipment("SA", "A"), shipment("SB", "B")});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->order_text_1, "B1");
    EXPECT_EQ(snapshot->selected_order_text_1, "B1");
    EXPECT_EQ(snapshot->selected_order_id, "B");
    // One entry, although B has a second text as well: the search stops at the first match.
    EXPECT_EQ(snapshot->order_entries,
              (std::vector<SnapshotEntry>{
                  {.entry_text_1 = "", .entry_text_2 = "A2", .entry_text_3 = std::nullopt}}));
    EXPECT_EQ(snapshot->shipment_texts, (Texts{"SA", "SB"}));
    EXPECT_EQ(snapshot->all_shipment_texts, (Texts{"SA", "SB"}));
    EXPECT_EQ(snapshot->selected_order_shipment_texts, Texts{"SB"});
    EXPECT_EQ(snapshot->order_count, 2u);
    EXPECT_EQ(snapshot->shipment_count, 2u);
    EXPECT_EQ(snapshot->spare_text_1, std::nullopt);
    EXPECT_EQ(snapshot->spare_text_2, std::nullopt);
}

TEST(SnapshotOrders, WithoutTextOneFallBackToTheFirstOrdersShipments) {
    // Shipments are listed with B's first, which separates the order of shipments from the order
    // of orders in the checks below.
    const auto snapshot = snapshot_of(
        {order("A", std::nullopt, std::nullopt), order("B", std::nullopt, std::nullopt)},
        {shipment("SB", "B"), shipment("SA1", "A"), shipment("SA2", "A")});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->order_text_1, std::nullopt);
    EXPECT_EQ(snapshot->selected_order_text_1, std::nullopt);
    EXPECT_EQ(snapshot->selected_order_id, std::nullopt);
    EXPECT_TRUE(snapshot->order_entries.empty());
    // No order is selected, and its id stays absent, but the list still shows the shipments of A,
    // the first order.
    EXPECT_EQ(snapshot->selected_order_shipment_texts, (Texts{"SA1", "SA2"}));
    // The full list follows the order in which shipments were given and is not grouped by order.
    EXPECT_EQ(snapshot->shipment_texts, (Texts{"SB", "SA1", "SA2"}));
}

TEST(SnapshotOrders, CountOnlyOwnOrdersAndTheirActiveShipments) {
    const auto snapshot =
        snapshot_of({order("A", "A1", std::nullopt), order("X", "X1", "X2", "other")},
                    {shipment("inactive", "A", false), shipment("of-other", "X"),
                     shipment("unstored", "Z"), shipment("SA", "A")});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->order_count, 1u);
    EXPECT_EQ(snapshot->shipment_count, 1u);
    EXPECT_EQ(snapshot->all_shipment_texts, Texts{"SA"});
    EXPECT_EQ(snapshot->selected_order_shipment_texts, Texts{"SA"});
    EXPECT_TRUE(snapshot->order_entries.empty()) << "X2 belongs to another recipient";
}

TEST(SnapshotOrders, EntryMayComeFromTheSelectedOrder) {
    // One order can serve both searches: A is selected for its first text and also supplies the
    // entry from its second.
    const auto snapshot = snapshot_of({order("A", "A1", "A2")}, {});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->order_text_1, "A1");
    EXPECT_EQ(snapshot->selected_order_id, "A");
    ASSERT_EQ(snapshot->order_entries.size(), 1u);
    EXPECT_EQ(snapshot->order_entries[0].entry_text_2, "A2");
}

TEST(SnapshotReads, RepeatEquallyAndSeeTheLatestSave) {
    RecipientRepository repository;
    ASSERT_EQ(repository.save_recipient({.recipient_id = "octocat", .attr_1 = "one"}, 0), 1);
    const auto first = recipient_snapshot(repository, "octocat");
    EXPECT_EQ(recipient_snapshot(repository, "octocat"), first);
    // The second save names version 1, the one the first save returned, and so lands as 2.
    ASSERT_EQ(repository.save_recipient({.recipient_id = "octocat", .attr_1 = "two"}, 1), 2);
    const auto second = recipient_snapshot(repository, "octocat");
    ASSERT_TRUE(first && second);
    // The earlier snapshot is a value of its own and still says "one" after the record has
    // changed.
    EXPECT_EQ(first->attr_1, "one");
    EXPECT_EQ(second->attr_1, "two");
}

}  // namespace
