// The reply decoder of the PostgreSQL store: what the server sends comes back as records, and a
// reply of any other shape is refused, never read as a wrong record or out of bounds.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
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

// The rows of the sample's reply, as support::postgres::find_reply lays them out.
constexpr std::size_t kShipmentRow = 0;
constexpr std::size_t kRecipientRow = 1;
constexpr std::size_t kLastOrderRow = 2;
constexpr std::size_t kFirstOrderRow = 3;

// The fields of a composite value of `types`, copied.
std::vector<std::optional<std::string>> fields_of(const std::string& part,
                                                  std::span<const unsigned> types) {
    std::vector<wire::Field> fields(types.size());
    if (!wire::decode_record(part, types, fields)) {
        ADD_FAILURE() << "not a record of these types";
    }
    std::vector<std::optional<std::string>> owned;
    owned.reserve(fields.size());
    for (const wire::Field& field : fields) {
        owned.push_back(field ? std::optional<std::string>(*field) : std::nullopt);
    }
    return owned;
}

// Replaces field `index` of the composite value in `row`'s part `column`, of `types`.
void replace_field(Reply& reply, std::size_t row, std::size_t column,
                   std::span<const unsigned> types, std::size_t index,
                   std::optional<std::string> value) {
    std::optional<std::string>& part = reply.at(row, column);
    std::vector<std::optional<std::string>> fields = fields_of(*part, types);
    fields[index] = std::move(value);
    part = support::postgres::record(types, fields);
}
std::string& recipient_record(Reply& reply) {
    return *reply.at(kRecipientRow, at::kRecipient);
}
void replace_recipient(Reply& reply, std::size_t index, std::optional<std::string> value) {
    replace_field(reply, kRecipientRow, at::kRecipient, at::kRecipientTypes, index,
                  std::move(value));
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

TEST(PostgresReply, AShipmentMetThroughTwoOrdersIsKeptOnceAndOrdersWithoutTheRecipientAreNone) {
    const db::StoredRecipient expected = sample();
    Reply twice = support::postgres::find_reply(expected);
    const std::vector<std::optional<std::string>> shipment_row(
        twice.fields.begin() + kShipmentRow * at::kColumns,
        twice.fields.begin() + (kShipmentRow + 1) * at::kColumns);
    twice.fields.insert(twice.fields.end(), shipment_row.begin(), shipment_row.end());
    EXPECT_EQ(wire::decode_find(twice.rows()), expected);

    Reply orphaned = support::postgres::find_reply(expected);
    orphaned.fields.erase(orphaned.fields.begin() + kRecipientRow * at::kColumns,
                          orphaned.fields.begin() + (kRecipientRow + 1) * at::kColumns);
    EXPECT_EQ(wire::decode_find(orphaned.rows()), std::nullopt);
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
    const std::string one_item = [] {
        std::string out = array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1);
        wire::put_int32(out, 1);
        out += 'x';
        return out;
    }();
    const auto order = [](Reply& r, std::size_t index, std::optional<std::string> value) {
        replace_field(r, kFirstOrderRow, at::kOrder, at::kOrderTypes, index, std::move(value));
    };
    const auto shipment = [](Reply& r, std::size_t index, std::optional<std::string> value) {
        replace_field(r, kShipmentRow, at::kShipment, at::kShipmentTypes, index, std::move(value));
    };
    const struct {
        const char* label;
        std::function<void(Reply&)> spoil;
    } cases[] = {
        {"array of another element type",
         [&](Reply& r) {
             std::string a = one_item;
             a[11] = 25;  // text
             replace_recipient(r, 7, a);
         }},
        {"array of two dimensions",
         [](Reply& r) {
             std::string a = array_header(2, static_cast<std::int32_t>(wire::kByteaOid), 1);
             wire::put_int32(a, 1);
             wire::put_int32(a, 1);
             replace_recipient(r, 15, a);
         }},
        {"array of negative dimensions",
         [](Reply& r) {
             replace_recipient(r, 16,
                               array_header(-1, static_cast<std::int32_t>(wire::kByteaOid), 0));
         }},
        {"array longer than its bytes",
         [&](Reply& r) {
             order(r, 5, array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1'000'000));
         }},
        {"array with bytes left over", [&](Reply& r) { replace_recipient(r, 7, one_item + "z"); }},
        {"NULL element in a list that holds none",
         [](Reply& r) {
             std::string a = array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1);
             wire::put_int32(a, -1);
             replace_recipient(r, 7, a);
         }},
        {"a record a field short",
         [](Reply& r) {
             const std::vector<std::optional<std::string>> fields(at::kRecipientTypes.size() - 1,
                                                                  std::string());
             recipient_record(r) = support::postgres::record(at::kRecipientTypes, fields);
         }},
        {"a record of a negative field count",
         [&](Reply& r) { recipient_record(r).replace(0, 4, std::string(4, '\xff')); }},
        {"a record field of another type",
         [](Reply& r) {
             std::array<unsigned, at::kOrderTypes.size()> types = at::kOrderTypes;
             types[6] = wire::kByteaOid;
             std::optional<std::string>& part = r.at(kFirstOrderRow, at::kOrder);
             part = support::postgres::record(types, fields_of(*part, at::kOrderTypes));
         }},
        {"a record cut short", [&](Reply& r) { recipient_record(r).pop_back(); }},
        {"a record with bytes left over", [&](Reply& r) { recipient_record(r) += 'z'; }},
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
        {"a row of no part", [](Reply& r) { r.at(kShipmentRow, at::kShipment).reset(); }},
        {"a row of two parts",
         [](Reply& r) { r.at(kRecipientRow, at::kOrder) = r.at(kFirstOrderRow, at::kOrder); }},
        {"two recipient rows",
         [](Reply& r) {
             const auto begin = r.fields.begin() + kRecipientRow * at::kColumns;
             const std::vector<std::optional<std::string>> row(begin, begin + at::kColumns);
             r.fields.insert(r.fields.end(), row.begin(), row.end());
         }},
        {"an order twice",
         [](Reply& r) {
             const auto begin = r.fields.begin() + kLastOrderRow * at::kColumns;
             const std::vector<std::optional<std::string>> row(begin, begin + at::kColumns);
             r.fields.insert(r.fields.end(), row.begin(), row.end());
         }},
        {"a shipment twice, different the second time",
         [&](Reply& r) {
             const std::vector<std::optional<std::string>> row(r.fields.begin(),
                                                               r.fields.begin() + at::kColumns);
             shipment(r, 3, "another text");
             r.fields.insert(r.fields.end(), row.begin(), row.end());
         }},
        {"a NULL id", [](Reply& r) { replace_recipient(r, 1, std::nullopt); }},
        {"a NULL order id", [&](Reply& r) { order(r, 1, std::nullopt); }},
        {"a NULL seq", [&](Reply& r) { order(r, 0, std::nullopt); }},
        {"a NULL shipment text", [&](Reply& r) { shipment(r, 3, std::nullopt); }},
        {"a seven-byte bigint", [](Reply& r) { replace_recipient(r, 11, std::string(7, '\0')); }},
        {"a two-byte boolean", [&](Reply& r) { shipment(r, 6, std::string(2, '\0')); }},
        {"a boolean that is neither", [](Reply& r) { replace_recipient(r, 8, "\2"); }},
        // One bad field among good ones, first and last: the reply is refused all the same.
        {"the first field bad, the rest good",
         [&](Reply& r) { shipment(r, 0, std::string(3, '\0')); }},
        {"the last field bad, the rest good", [&](Reply& r) { order(r, 6, std::string(9, '\0')); }},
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
