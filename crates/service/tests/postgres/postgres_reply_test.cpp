// The reply decoder of the PostgreSQL store: what the server sends comes back as records, and a
// reply of any other shape is refused, never read as a wrong record or out of bounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/postgres/reply.hpp"
#include "support/postgres_reply.hpp"

namespace {

using namespace service;
namespace wire = db::postgres;
namespace at = wire::find_reply;
using support::postgres::Reply;

db::StoredRecipient sample() {
    return {.recipient = {.recipient_id = "octocat",
                          .github_id = "gh",
                          .shopify_customer_id = std::string(),
                          .discord_username = "octo",
                          .missing_fields = {"a", ""},
                          .discrepancy = {.warning = true, .message = "m"},
                          .version = 3,
                          .list_1 = {"x"}},
            .orders = {{.order_id = "o1", .recipient_id = "octocat", .order_list = {"l"}},
                       {.order_id = "o2", .recipient_id = "octocat", .order_value = -1}},
            .shipments = {{.shipment_id = "s1",
                           .order_id = "o1",
                           .shipment_text = "t",
                           .active = true,
                           .shipment_value = 9}}};
}

TEST(PostgresReply, AFindReplyAsTheServerSendsItIsTheRecipient) {
    const db::StoredRecipient expected = sample();
    EXPECT_EQ(wire::decode_find(support::postgres::find_reply(expected).rows()), expected);
    EXPECT_EQ(wire::decode_find(Reply{.columns = at::kColumns, .fields = {}}.rows()), std::nullopt);
    const std::vector<sync::ConflictNote> notes = {
        {.recipient_id = "a", .field = "f", .incoming_value = std::nullopt, .message = "m"},
        {.recipient_id = "", .field = "", .incoming_value = "", .existing_value = "e"}};
    EXPECT_EQ(wire::decode_notes(support::postgres::notes_reply(notes).rows()), notes);
}

std::string array_header(std::int32_t dimensions, std::int32_t oid, std::int32_t length) {
    std::string out;
    wire::put_int32(out, dimensions);
    wire::put_int32(out, 0);
    wire::put_int32(out, oid);
    if (dimensions > 0) {
        wire::put_int32(out, length);
        wire::put_int32(out, 1);
    }
    return out;
}

// Each shape once: a find reply with one thing wrong with it.
TEST(PostgresReply, EveryMalformedFindReplyIsRefused) {
    const std::size_t recipient_row = 0;
    const std::size_t order_row = 1;
    const std::size_t shipment_row = 3;
    const std::string one_item = [] {
        std::string out = array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1);
        wire::put_int32(out, 1);
        out += 'x';
        return out;
    }();
    const struct {
        const char* label;
        std::function<void(Reply&)> spoil;
    } cases[] = {
        {"array of another element type",
         [&](Reply& r) {
             std::string a = one_item;
             a[11] = 25;  // text
             r.at(recipient_row, at::kRecipient + 6) = a;
         }},
        {"array of two dimensions",
         [](Reply& r) {
             std::string a = array_header(2, static_cast<std::int32_t>(wire::kByteaOid), 1);
             wire::put_int32(a, 1);
             wire::put_int32(a, 1);
             r.at(recipient_row, at::kRecipient + 14) = a;
         }},
        {"array of negative dimensions",
         [](Reply& r) {
             r.at(recipient_row, at::kRecipient + 15) =
                 array_header(-1, static_cast<std::int32_t>(wire::kByteaOid), 0);
         }},
        {"array longer than its bytes",
         [](Reply& r) {
             r.at(order_row, at::kOrder + 4) =
                 array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1'000'000);
         }},
        {"array with bytes left over",
         [&](Reply& r) { r.at(recipient_row, at::kRecipient + 6) = one_item + "z"; }},
        {"NULL element in a list that holds none",
         [](Reply& r) {
             std::string a = array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1);
             wire::put_int32(a, -1);
             r.at(recipient_row, at::kRecipient + 6) = a;
         }},
        {"a column too few",
         [](Reply& r) {
             r.columns = at::kColumns - 1;
             r.fields.resize(r.fields.size() / at::kColumns * (at::kColumns - 1));
         }},
        {"a column too many",
         [](Reply& r) {
             r.columns = at::kColumns + 1;
             r.fields.resize(r.fields.size() / at::kColumns * (at::kColumns + 1));
         }},
        {"fields that fill no whole row", [](Reply& r) { r.fields.pop_back(); }},
        {"two recipient rows",
         [](Reply& r) {
             r.fields.insert(r.fields.begin(), r.fields.begin(), r.fields.begin() + at::kColumns);
         }},
        {"orders without the recipient",
         [](Reply& r) { r.fields.erase(r.fields.begin(), r.fields.begin() + at::kColumns); }},
        {"a shipment before an order",
         [](Reply& r) {
             std::swap_ranges(r.fields.begin() + shipment_row * at::kColumns,
                              r.fields.begin() + (shipment_row + 1) * at::kColumns,
                              r.fields.begin() + order_row * at::kColumns);
         }},
        {"an unknown part",
         [](Reply& r) { r.at(shipment_row, at::kPart) = wire::encode_int64(3); }},
        {"a NULL part", [](Reply& r) { r.at(order_row, at::kPart) = std::nullopt; }},
        {"a NULL seq", [](Reply& r) { r.at(order_row, at::kSeq) = std::nullopt; }},
        {"a NULL id", [](Reply& r) { r.at(recipient_row, at::kRecipient) = std::nullopt; }},
        {"a NULL order id", [](Reply& r) { r.at(order_row, at::kOrder) = std::nullopt; }},
        {"a NULL shipment text",
         [](Reply& r) { r.at(shipment_row, at::kShipment + 2) = std::nullopt; }},
        {"a seven-byte bigint",
         [](Reply& r) { r.at(recipient_row, at::kRecipient + 10) = std::string(7, '\0'); }},
        {"a two-byte boolean",
         [](Reply& r) { r.at(shipment_row, at::kShipment + 5) = std::string(2, '\0'); }},
        {"a boolean that is neither",
         [](Reply& r) { r.at(recipient_row, at::kRecipient + 7) = "\2"; }},
        // One bad field among good ones, first and last: the reply is refused all the same.
        {"the first field bad, the rest good",
         [](Reply& r) { r.at(recipient_row, at::kPart) = std::string(3, '\0'); }},
        {"the last field bad, the rest good",
         [](Reply& r) { r.fields.back() = std::string(9, '\0'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Reply reply = support::postgres::find_reply(sample());
        c.spoil(reply);
        EXPECT_FALSE(wire::decode_find(reply.rows()).has_value());
    }
}

TEST(PostgresReply, EveryMalformedNotesSaveOrCountReplyIsRefused) {
    const std::vector<sync::ConflictNote> notes = {{.message = "one"}, {.message = "two"}};
    const auto shorter = support::postgres::notes_reply({{.message = "one"}});
    for (std::size_t column = 0; column < 5; ++column) {
        SCOPED_TRACE(column);
        Reply uneven = support::postgres::notes_reply(notes);
        uneven.fields[column] = shorter.fields[column];
        EXPECT_FALSE(wire::decode_notes(uneven.rows()).has_value())
            << "the parallel arrays differ in length";
        Reply null_list = support::postgres::notes_reply(notes);
        null_list.fields[column] = std::nullopt;
        EXPECT_FALSE(wire::decode_notes(null_list.rows()).has_value());
    }
    Reply two_rows = support::postgres::notes_reply(notes);
    two_rows.fields.insert(two_rows.fields.end(), two_rows.fields.begin(), two_rows.fields.end());
    EXPECT_FALSE(wire::decode_notes(two_rows.rows()).has_value());
    Reply four_columns = support::postgres::notes_reply(notes);
    four_columns.columns = 4;
    four_columns.fields.pop_back();
    EXPECT_FALSE(wire::decode_notes(four_columns.rows()).has_value());

    const Reply accepted{.columns = 2, .fields = {wire::encode_int64(4), wire::encode_bool(true)}};
    const auto saved = wire::decode_save(accepted.rows());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, std::optional(wire::SaveOutcome{.version = 4, .accepted = true}));
    const auto raced = wire::decode_save(Reply{.columns = 2, .fields = {}}.rows());
    ASSERT_TRUE(raced.has_value());
    EXPECT_EQ(*raced, std::nullopt);
    const Reply bad_saves[] = {
        {.columns = 2,
         .fields = {wire::encode_int64(4), wire::encode_bool(true), wire::encode_int64(5),
                    wire::encode_bool(false)}},
        {.columns = 3, .fields = {wire::encode_int64(4), wire::encode_bool(true), "x"}},
        {.columns = 2, .fields = {std::nullopt, wire::encode_bool(true)}},
        {.columns = 2, .fields = {wire::encode_int64(4), "\5"}},
    };
    for (const Reply& bad : bad_saves) {
        EXPECT_FALSE(wire::decode_save(bad.rows()).has_value());
    }
    EXPECT_EQ(wire::decode_count(Reply{.columns = 1, .fields = {wire::encode_int64(3)}}.rows()), 3);
    EXPECT_FALSE(wire::decode_count(Reply{.columns = 1, .fields = {}}.rows()).has_value());
    EXPECT_FALSE(wire::decode_count(Reply{.columns = 1, .fields = {"\1"}}.rows()).has_value());
}

}  // namespace
