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

// Several cases below lean on this shape. They swap the two orders, cut the second one short and
// repeat the shipment, so at least two orders and one shipment must stay. The empty
// shopify_customer_id and the empty entry of missing_fields make the comparison fail for a decoder
// that takes an empty value for a missing one.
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

// The fields of a composite value of `types`, copied.
std::vector<std::optional<std::string>> fields_of(const std::string& part,
                                                  std::span<const unsigned> types) {
    std::vector<wire::Field> fields(types.size());
    // The function returns a value, so gtest's ASSERT macros, which return nothing, cannot be used
    // here. The failure is recorded and the run goes on with whatever the slots hold.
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

// Field `index` of the composite value `part` of `types`, replaced.
void replace_field(std::string& part, std::span<const unsigned> types, std::size_t index,
                   std::optional<std::string> value) {
    // The record is taken apart, one entry is changed and the whole is encoded again, so counts
    // and lengths agree with the new value and that value is the one thing wrong. nullopt makes
    // the field NULL. The index is not checked and must be below the number of types.
    std::vector<std::optional<std::string>> fields = fields_of(part, types);
    fields[index] = std::move(value);
    part = support::postgres::record(types, fields);
}
void replace_recipient(Reply& reply, std::size_t index, std::optional<std::string> value) {
    replace_field(*reply.at(0, at::kRecipient), at::kRecipientTypes, index, std::move(value));
}
std::string& recipient_record(Reply& reply) {
    return *reply.at(0, at::kRecipient);
}

// The rows of the orders' or the shipments' array, to change, and put back.
std::vector<std::string> rows_of(const Reply& reply, std::size_t column) {
    // value() throws if the column no longer decodes, so a case must call this before it damages
    // the array itself. The column must not be NULL either, which it is for a recipient without
    // orders.
    return wire::decode_bytea_array(*reply.fields[column]).value();
}
void put_rows(Reply& reply, std::size_t column, const std::vector<std::string>& rows) {
    reply.at(0, column) = wire::encode_bytea_array(rows);
}
// Field `index` of row `row` of the array in `column`, of `types`, replaced.
void replace_in_array(Reply& reply, std::size_t column, std::span<const unsigned> types,
                      std::size_t row, std::size_t index, std::optional<std::string> value) {
    // Two encodings are nested here: the array holds records as byte strings, and a record holds
    // the fields. The inner record is made wrong while the array around it is encoded anew with
    // the right length, so the decoder gets as far as the field.
    std::vector<std::string> rows = rows_of(reply, column);
    replace_field(rows[row], types, index, std::move(value));
    put_rows(reply, column, rows);
}

TEST(PostgresReply, AFindReplyAsTheServerSendsItIsTheRecipient) {
    const db::StoredRecipient expected = sample();
    EXPECT_EQ(wire::decode_find(support::postgres::find_reply(expected).rows()), expected);
    EXPECT_EQ(wire::decode_find(Reply{.columns = at::kColumns, .fields = {}}.rows()), std::nullopt);
    // Without orders, the arrays are NULL; with orders but no active shipment, the shipments'
    // array is empty.
    const db::StoredRecipient alone{.recipient = expected.recipient, .orders = {}, .shipments = {}};
    EXPECT_EQ(wire::decode_find(support::postgres::find_reply(alone).rows()), alone);
    db::StoredRecipient unshipped = expected;
    unshipped.shipments.clear();
    EXPECT_EQ(wire::decode_find(support::postgres::find_reply(unshipped).rows()), unshipped);
    // incoming_value is absent in the first note and empty in the second, so the comparison fails
    // if NULL and an empty value are read alike.
    const std::vector<sync::ConflictNote> notes = {
        {.recipient_id = "a", .field = "f", .incoming_value = std::nullopt, .message = "m"},
        {.recipient_id = "", .field = "", .incoming_value = "", .existing_value = "e"}};
    EXPECT_EQ(wire::decode_notes(support::postgres::notes_reply(notes).rows()), notes);
}

// PostgreSQL's binary array starts with the number of dimensions, a flags word and the element
// type, four bytes each, then a length and a lower bound for each dimension. One such pair at most
// is written here, so a one-dimensional header is 20 bytes and one of negative dimensions is 12.
// Elements are for the caller to add, as a four-byte length and the bytes.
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
    // The 20 header bytes, a length of 1 and the byte x make a whole array of 25 bytes. The cases
    // that start from it make one change, so that change is what gets them refused.
    const std::string one_item = [] {
        std::string out = array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1);
        wire::put_int32(out, 1);
        out += 'x';
        return out;
    }();
    const auto order = [](Reply& r, std::size_t index, std::optional<std::string> value) {
        replace_in_array(r, at::kOrders, at::kOrderTypes, 0, index, std::move(value));
    };
    const auto shipment = [](Reply& r, std::size_t index, std::optional<std::string> value) {
        replace_in_array(r, at::kShipments, at::kShipmentTypes, 0, index, std::move(value));
    };
    // The rows of an array, changed by `change`.
    const auto rows = [](Reply& r, std::size_t column,
                         const std::function<void(std::vector<std::string>&)>& change) {
        std::vector<std::string> items = rows_of(r, column);
        change(items);
        put_rows(r, column, items);
    };
    const struct {
        const char* label;
        std::function<void(Reply&)> spoil;
    } cases[] = {
        {"array of another element type",
         [&](Reply& r) {
             std::string a = one_item;
             // Integers go high byte first, and the element type takes bytes 8 to 11, so index 11
             // is its lowest byte. Bytea is type 17, whose other three bytes are zero, so setting
             // this one byte gives type 25.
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
             // A million elements would need four million bytes for their lengths alone, and none
             // follow the header. The decoder has to notice this from the bytes it has, without
             // reading past them.
             order(r, 5, array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1'000'000));
         }},
        {"array with bytes left over", [&](Reply& r) { replace_recipient(r, 7, one_item + "z"); }},
        {"NULL element in a list that holds none",
         [](Reply& r) {
             std::string a = array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1);
             wire::put_int32(a, -1);
             replace_recipient(r, 7, a);
         }},
        {"an orders array of another element type",
         [](Reply& r) {
             std::string& a = *r.at(0, at::kOrders);
             a[11] = 25;  // text
         }},
        {"an orders array with a NULL row",
         [](Reply& r) {
             std::string a = array_header(1, static_cast<std::int32_t>(wire::kByteaOid), 1);
             wire::put_int32(a, -1);
             r.at(0, at::kOrders) = a;
         }},
        {"a shipments array with bytes left over",
         [](Reply& r) { *r.at(0, at::kShipments) += 'z'; }},
        {"a record a field short",
         [](Reply& r) {
             const std::vector<std::optional<std::string>> fields(at::kRecipientTypes.size() - 1,
                                                                  std::string());
             recipient_record(r) = support::postgres::record(at::kRecipientTypes, fields);
         }},
        {"a record of a negative field count",
         [&](Reply& r) { recipient_record(r).replace(0, 4, std::string(4, '\xff')); }},
        {"a record field of another type",
         [&](Reply& r) {
             std::array<unsigned, at::kOrderTypes.size()> types = at::kOrderTypes;
             // The type written beside the field changes and its bytes do not, so the refusal has
             // to come from comparing the stated type.
             types[6] = wire::kByteaOid;
             rows(r, at::kOrders, [&](std::vector<std::string>& items) {
                 items[0] = support::postgres::record(types, fields_of(items[0], at::kOrderTypes));
             });
         }},
        {"a record cut short", [&](Reply& r) { recipient_record(r).pop_back(); }},
        {"a record with bytes left over", [&](Reply& r) { recipient_record(r) += 'z'; }},
        {"an order record cut short",
         [&](Reply& r) { rows(r, at::kOrders, [](auto& items) { items[1].pop_back(); }); }},
        {"a column too few",
         [](Reply& r) {
             r.columns = at::kColumns - 1;
             // The column count and the fields shrink together, so the reply is still one whole
             // row and the number of columns alone is wrong. The next case grows both in the same
             // way.
             r.fields.resize(at::kColumns - 1);
         }},
        {"a column too many",
         [](Reply& r) {
             r.columns = at::kColumns + 1;
             r.fields.resize(at::kColumns + 1);
         }},
        {"fields that fill no whole row", [](Reply& r) { r.fields.pop_back(); }},
        {"two rows",
         [](Reply& r) {
             // The row is copied first because a range inserted into a vector must not come from
             // that same vector.
             const std::vector<std::optional<std::string>> row = r.fields;
             r.fields.insert(r.fields.end(), row.begin(), row.end());
         }},
        {"no recipient", [](Reply& r) { r.at(0, at::kRecipient).reset(); }},
        {"orders out of the order added",
         [&](Reply& r) {
             // Both records stay intact and just trade places, so the refusal has to come from
             // comparing rows with each other, not from decoding one of them.
             rows(r, at::kOrders, [](auto& items) { std::swap(items[0], items[1]); });
         }},
        {"an order twice",
         [&](Reply& r) {
             rows(r, at::kOrders, [](auto& items) { items.push_back(items.back()); });
         }},
        {"a shipment twice",
         [&](Reply& r) {
             rows(r, at::kShipments, [](auto& items) { items.push_back(items.back()); });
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
        // This is the reply that the test above shows to be accepted. It is built anew for each
        // case, so the one change made by spoil is what turns it into a refusal, and no case sees
        // the damage of another.
        Reply reply = support::postgres::find_reply(sample());
        c.spoil(reply);
        EXPECT_FALSE(wire::decode_find(reply.rows()).has_value());
    }
}

TEST(PostgresReply, EveryMalformedNotesSaveOrCountReplyIsRefused) {
    const std::vector<sync::ConflictNote> notes = {{.message = "one"}, {.message = "two"}};
    // Each column here is a valid array of one element. Put beside four arrays of two elements, it
    // leaves the second note without a value, though no array is wrong by itself.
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
    // A reply without rows is well formed and gives an empty outcome. That differs from a refusal:
    // the outer value is there and the inner one is not.
    const auto raced = wire::decode_save(Reply{.columns = 2, .fields = {}}.rows());
    ASSERT_TRUE(raced.has_value());
    EXPECT_EQ(*raced, std::nullopt);
    // In turn these have two rows, a third column, a NULL version, and a boolean byte of 5, which
    // is neither 0 nor 1.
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
    // A count of zero would still come in a row, so no row at all is a broken reply, as is the
    // one-byte value below where a bigint takes eight.
    EXPECT_FALSE(wire::decode_count(Reply{.columns = 1, .fields = {}}.rows()).has_value());
    EXPECT_FALSE(wire::decode_count(Reply{.columns = 1, .fields = {"\1"}}.rows()).has_value());
}

}  // namespace
