// Replies of the PostgreSQL store's lookups as the server makes them, then mutated (fields
// replaced, cut, nulled, rows dropped, doubled or swapped, columns lost, and the same inside the
// arrays of rows and the rows' composite values), against a plain model
// of what a reply may hold: the decoder returns what the model reads, or refuses when the model
// does; an unmutated reply comes back as the recipient it was made from.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/postgres/reply.hpp"
#include "fuzz_support.hpp"
#include "support/postgres_reply.hpp"

namespace {

using namespace service;
namespace wire = db::postgres;
namespace at = wire::find_reply;
using support::postgres::Reply;
using Field = std::optional<std::string>;

// The model: each value read byte by byte, as the wire formats define them.
std::optional<std::int64_t> big_endian(const std::string& bytes, std::size_t at, std::size_t n) {
    // Reading past the end gives nothing instead of failing, so callers may ask at any offset and
    // test the result afterwards.
    if (at + n > bytes.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        value = (value << 8U) | static_cast<unsigned char>(bytes[at + i]);
    }
    // Four-byte values are signed: FF FF FF FF must come out as -1, the length that marks NULL,
    // and not as 4294967295.
    if (n == 4) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    return static_cast<std::int64_t>(value);
}

// NULL and any width other than eight bytes are refused; no shorter integer is widened.
std::optional<std::int64_t> model_int64(const Field& field) {
    if (!field || field->size() != 8) {
        return std::nullopt;
    }
    return big_endian(*field, 0, 8);
}

// Only the bytes 0 and 1 are booleans; a 2 is refused, not taken as true.
std::optional<bool> model_bool(const Field& field) {
    if (!field || field->size() != 1 || (field->front() != '\0' && field->front() != '\1')) {
        return std::nullopt;
    }
    return field->front() == '\1';
}

// Reads PostgreSQL's binary array: dimension count at 0, flags at 4, element type at 8, then for
// one dimension the length at 12, the lower bound at 16 and the elements from 20. The flags and
// the lower bound are not examined. `nulls_allowed` decides whether a NULL element is kept as an
// empty Field or refuses the whole array.
std::optional<std::vector<Field>> model_array(const Field& field, bool nulls_allowed) {
    if (!field) {
        return std::nullopt;
    }
    const std::string& bytes = *field;
    const auto dimensions = big_endian(bytes, 0, 4);
    const auto oid = big_endian(bytes, 8, 4);
    if (!dimensions || !oid || *oid != 17 || *dimensions < 0 || *dimensions > 1) {
        return std::nullopt;
    }
    // An empty array is the 12-byte header alone; anything after it is a refusal.
    if (*dimensions == 0) {
        return bytes.size() == 12 ? std::optional(std::vector<Field>{}) : std::nullopt;
    }
    // A length of 0 with one dimension is accepted as an empty list, provided all 20 header bytes
    // are there.
    const auto length = big_endian(bytes, 12, 4);
    if (!length || *length < 0 || bytes.size() < 20) {
        return std::nullopt;
    }
    std::vector<Field> items;
    std::size_t at = 20;
    // The claimed length is not used to reserve memory. A huge one with no elements behind it ends
    // at the first missing size.
    for (std::int64_t i = 0; i < *length; ++i) {
        const auto size = big_endian(bytes, at, 4);
        if (!size || *size < -1 || (*size == -1 && !nulls_allowed)) {
            return std::nullopt;
        }
        at += 4;
        if (*size == -1) {
            items.emplace_back();
            continue;
        }
        // The size is known not to be negative here, so the cast cannot wrap into a huge number.
        if (at + static_cast<std::size_t>(*size) > bytes.size()) {
            return std::nullopt;
        }
        items.emplace_back(bytes.substr(at, static_cast<std::size_t>(*size)));
        at += static_cast<std::size_t>(*size);
    }
    // The elements must use up the bytes exactly: one element "a" makes 20 + 4 + 1 = 25, and a
    // 26th byte would be refused.
    return at == bytes.size() ? std::optional(std::move(items)) : std::nullopt;
}

// Elements can be dereferenced without a test because NULLs were already refused by model_array.
std::optional<std::vector<std::string>> model_list(const Field& field) {
    auto items = model_array(field, false);
    if (!items) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (Field& item : *items) {
        out.push_back(std::move(*item));
    }
    return out;
}

// A composite value: its field count, then each field's type and length-prefixed bytes.
std::optional<std::vector<Field>> model_record(const Field& part, std::span<const unsigned> types) {
    if (!part) {
        return std::nullopt;
    }
    const std::string& bytes = *part;
    const auto count = big_endian(bytes, 0, 4);
    // The count must match the expected types exactly, so a record with a column more or less is
    // refused before its fields are read.
    if (!count || *count != static_cast<std::int64_t>(types.size())) {
        return std::nullopt;
    }
    std::vector<Field> fields;
    std::size_t at = 4;
    for (const unsigned type : types) {
        // Each field has an 8-byte header, type then size. `at` moves past it before the check,
        // which does no harm because a missing half refuses the record at once.
        const auto oid = big_endian(bytes, at, 4);
        const auto size = big_endian(bytes, at + 4, 4);
        at += 8;
        if (!oid || *oid != static_cast<std::int64_t>(type) || !size || *size < -1) {
            return std::nullopt;
        }
        if (*size == -1) {
            fields.emplace_back();
            continue;
        }
        if (at + static_cast<std::size_t>(*size) > bytes.size()) {
            return std::nullopt;
        }
        fields.emplace_back(bytes.substr(at, static_cast<std::size_t>(*size)));
        at += static_cast<std::size_t>(*size);
    }
    // Bytes left over after the last expected field refuse the record, as in model_array.
    return at == bytes.size() ? std::optional(std::move(fields)) : std::nullopt;
}

// The rows of one table that an array of a lookup's reply holds, each made by `make` from its
// record's fields (false when it cannot be), in strictly rising order added; NULL holds none.
template <typename Item, typename Make>
bool model_rows(const Field& array, std::span<const unsigned> types, Make make,
                std::vector<Item>& out) {
    // A NULL array succeeds and leaves `out` as it was, which differs from an array that cannot be
    // read.
    if (!array) {
        return true;
    }
    const auto items = model_array(array, false);
    if (!items) {
        return false;
    }
    // Field 0 of each record is its sequence number, so `types` must not be empty. The first may
    // be any value; each later one must be greater, so 1, 2, 2 and 2, 1 are both refused. This is
    // what catches doubled and swapped rows.
    std::optional<std::int64_t> last;
    for (const Field& item : *items) {
        const auto f = model_record(item, types);
        const auto seq = f ? model_int64((*f)[0]) : std::nullopt;
        if (!seq || (last && *seq <= *last)) {
            return false;
        }
        last = seq;
        // When this fails, the rows made earlier stay in `out`; the caller throws the whole result
        // away on false.
        std::optional<Item> made = make(*f);
        if (!made) {
            return false;
        }
        out.push_back(std::move(*made));
    }
    return true;
}

// The model of a lookup's reply; nullopt outside is a refusal.
std::optional<std::optional<db::StoredRecipient>> model_find(const Reply& reply) {
    // No fields means no row was found, which is an accepted answer. It is tested before the
    // column count, so that count does not matter for an empty reply.
    if (reply.fields.empty()) {
        return std::optional<db::StoredRecipient>();
    }
    // Together these two conditions demand exactly one complete row.
    if (reply.columns != at::kColumns || reply.fields.size() != at::kColumns) {
        return std::nullopt;
    }
    bool ok = true;
    // Takes a required value. A missing one clears `ok` for good and yields a default, so the
    // fields can be filled in one pass and the verdict read once afterwards. The defaults never
    // get out, because a cleared `ok` ends in a refusal.
    const auto need = [&](auto value) {
        using Value = std::remove_cvref_t<decltype(*value)>;
        ok = ok && value.has_value();
        return value ? std::move(*value) : Value{};
    };
    const auto f = model_record(reply.fields[at::kRecipient], at::kRecipientTypes);
    if (!f) {
        return std::nullopt;
    }
    db::StoredRecipient found;
    sync::MergedRecipient& m = found.recipient;
    // Field 0 of this record is not read; the values start at 1. Nullable columns are copied as
    // they are, while the others go through `need`, so NULL in them is a refusal.
    m.recipient_id = need((*f)[1]);
    m.github_id = (*f)[2];
    m.shopify_customer_id = (*f)[3];
    m.shopify_order_id = (*f)[4];
    m.discord_username = (*f)[5];
    m.attr_1 = (*f)[6];
    m.missing_fields = need(model_list((*f)[7]));
    m.discrepancy.warning = need(model_bool((*f)[8]));
    m.discrepancy.message = (*f)[9];
    m.manual_overrides.discord_username = (*f)[10];
    m.version = need(model_int64((*f)[11]));
    m.attr_5 = (*f)[12];
    m.attr_7 = (*f)[13];
    m.attr_8 = (*f)[14];
    m.list_1 = need(model_list((*f)[15]));
    m.list_2 = need(model_list((*f)[16]));
    // Shares `ok` with the recipient's fields. The braces are evaluated in order and completed
    // before `ok` is tested, so one bad field refuses this order and with it the whole reply.
    const auto order = [&](const std::vector<Field>& o) -> std::optional<db::StoredOrder> {
        db::StoredOrder made{.order_id = need(o[1]),
                             .recipient_id = need(o[2]),
                             .order_text_1 = o[3],
                             .order_text_2 = o[4],
                             .order_list = need(model_list(o[5])),
                             .order_value = need(model_int64(o[6]))};
        return ok ? std::optional(std::move(made)) : std::nullopt;
    };
    const auto shipment = [&](const std::vector<Field>& s) -> std::optional<db::StoredShipment> {
        db::StoredShipment made{.shipment_id = need(s[1]),
                                .order_id = need(s[2]),
                                .shipment_text = need(s[3]),
                                .shipment_text_1 = s[4],
                                .shipment_text_2 = s[5],
                                .active = need(model_bool(s[6])),
                                .shipment_value = need(model_int64(s[7]))};
        return ok ? std::optional(std::move(made)) : std::nullopt;
    };
    // `ok` comes first, so the rows are not read at all when the recipient itself is bad. It also
    // has to be true on entry, since the two lambdas would otherwise refuse even good rows.
    if (!ok || !model_rows(reply.fields[at::kOrders], at::kOrderTypes, order, found.orders) ||
        !model_rows(reply.fields[at::kShipments], at::kShipmentTypes, shipment, found.shipments)) {
        return std::nullopt;
    }
    return std::optional(std::move(found));
}

std::optional<std::optional<std::vector<sync::ConflictNote>>> model_notes(const Reply& reply) {
    if (reply.fields.empty()) {
        return std::optional<std::vector<sync::ConflictNote>>();
    }
    // One row of five arrays, one array for each member of a note.
    if (reply.columns != 5 || reply.fields.size() != 5) {
        return std::nullopt;
    }
    const auto ids = model_list(reply.fields[0]);
    const auto fields = model_list(reply.fields[1]);
    // Only the incoming and existing values may be NULL inside their arrays, since those members
    // of a note are optional.
    const auto incoming = model_array(reply.fields[2], true);
    const auto existing = model_array(reply.fields[3], true);
    const auto messages = model_list(reply.fields[4]);
    if (!ids || !fields || !incoming || !existing || !messages) {
        return std::nullopt;
    }
    const std::size_t n = ids->size();
    // The arrays run in parallel, so item i of each belongs to note i. Two ids with one message is
    // a refusal, and the loop below relies on equal lengths for its indexing.
    if (fields->size() != n || incoming->size() != n || existing->size() != n ||
        messages->size() != n) {
        return std::nullopt;
    }
    std::vector<sync::ConflictNote> notes;
    notes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        notes.push_back({.recipient_id = (*ids)[i],
                         .field = (*fields)[i],
                         .incoming_value = (*incoming)[i],
                         .existing_value = (*existing)[i],
                         .message = (*messages)[i]});
    }
    // Five empty arrays give a present but empty list, which is not the same answer as no row.
    return std::optional(std::move(notes));
}

// Designated initializers are evaluated in the order written, so the same input always builds the
// same recipient. Members not named here, such as attr_5, keep their defaults.
db::StoredRecipient some_recipient(FuzzedDataProvider& data) {
    db::StoredRecipient found{.recipient = {.recipient_id = fuzz::text(data),
                                            .github_id = fuzz::optional_text(data),
                                            .discord_username = fuzz::optional_text(data),
                                            .missing_fields = fuzz::texts(data),
                                            .discrepancy = {.warning = data.ConsumeBool(),
                                                            .message = fuzz::optional_text(data)},
                                            .version = data.ConsumeIntegral<std::int64_t>(),
                                            .attr_8 = fuzz::optional_text(data),
                                            .list_2 = fuzz::texts(data)}};
    for (auto n = data.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        found.orders.push_back({.order_id = fuzz::text(data),
                                .recipient_id = fuzz::text(data),
                                .order_text_1 = fuzz::optional_text(data),
                                .order_list = fuzz::texts(data),
                                .order_value = data.ConsumeIntegral<std::int64_t>()});
    }
    for (auto n = data.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        found.shipments.push_back({.shipment_id = fuzz::text(data),
                                   .order_id = fuzz::text(data),
                                   .shipment_text = fuzz::text(data),
                                   .shipment_text_2 = fuzz::optional_text(data),
                                   .active = data.ConsumeBool(),
                                   .shipment_value = data.ConsumeIntegral<std::int64_t>()});
    }
    return found;
}

// The list may be empty; unmutated, that must come back as an empty list and not as no row.
std::vector<sync::ConflictNote> some_notes(FuzzedDataProvider& data) {
    std::vector<sync::ConflictNote> notes(data.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (sync::ConflictNote& note : notes) {
        note = {.recipient_id = fuzz::text(data),
                .field = fuzz::text(data),
                .incoming_value = fuzz::optional_text(data),
                .existing_value = fuzz::optional_text(data),
                .message = fuzz::text(data)};
    }
    return notes;
}

// Replaces one field of a composite value with new bytes or NULL; leaves any other value.
void mutate_inside(FuzzedDataProvider& data, Field& part) {
    if (!part) {
        return;
    }
    // Parses without knowing the expected types, keeping each type number as read so that it can
    // be written back. Anything that does not parse this way is left untouched.
    const auto count = big_endian(*part, 0, 4);
    std::vector<std::pair<std::int64_t, Field>> fields;
    // A missing count skips the loop. A negative one becomes huge in the cast, and the loop then
    // leaves through the missing-header check once the bytes run out.
    for (std::size_t at = 4; count && fields.size() < static_cast<std::size_t>(*count);) {
        const auto oid = big_endian(*part, at, 4);
        const auto size = big_endian(*part, at + 4, 4);
        at += 8;
        if (!oid || !size || *size < -1 ||
            (*size >= 0 && at + static_cast<std::size_t>(*size) > part->size())) {
            return;
        }
        fields.emplace_back(
            *oid, *size < 0 ? Field() : part->substr(at, static_cast<std::size_t>(*size)));
        at += *size < 0 ? 0 : static_cast<std::size_t>(*size);
    }
    if (fields.empty()) {
        return;
    }
    Field& field = fields[data.ConsumeIntegralInRange<std::size_t>(0, fields.size() - 1)].second;
    field = data.ConsumeBool() ? Field(data.ConsumeRandomLengthString(24)) : Field();
    std::string out;
    // The value is written out again with a fresh count and sizes, so the framing stays consistent
    // and the change gets past it to the checks on the field itself, such as an integer of the
    // wrong width.
    wire::put_int32(out, static_cast<std::int32_t>(fields.size()));
    for (const auto& [oid, value] : fields) {
        wire::put_int32(out, static_cast<std::int32_t>(oid));
        // NULL is the size -1 with no bytes after it, while an empty value is the size 0.
        wire::put_int32(out, value ? static_cast<std::int32_t>(value->size()) : -1);
        out += value.value_or(std::string());
    }
    part = std::move(out);
}

// Changes the reply in one way (or, where the way does not apply, leaves it).
void mutate(FuzzedDataProvider& data, Reply& reply) {
    // The division ignores an incomplete last row, which earlier mutations can leave behind, so
    // row offsets below `rows` always lie inside `fields`.
    const std::size_t rows = reply.columns == 0 ? 0 : reply.fields.size() / reply.columns;
    switch (data.ConsumeIntegralInRange(0, 9)) {
        // Three of the ten draws lead here, making single-field changes likelier than each other
        // kind.
        case 0:
        case 1:
        case 2: {  // one field: new bytes, a byte changed, cut short, NULL, or made present
            if (reply.fields.empty()) {
                return;
            }
            Field& field =
                reply.fields[data.ConsumeIntegralInRange<std::size_t>(0, reply.fields.size() - 1)];
            switch (data.ConsumeIntegralInRange(0, 4)) {
                case 0: field = data.ConsumeRandomLengthString(24); break;
                case 1:
                    if (field && !field->empty()) {
                        (*field)[data.ConsumeIntegralInRange<std::size_t>(0, field->size() - 1)] =
                            static_cast<char>(data.ConsumeIntegral<std::uint8_t>());
                    }
                    break;
                case 2:
                    if (field && !field->empty()) {
                        // The new size is at most one less than the old, so at least one byte is
                        // always cut.
                        field->resize(
                            data.ConsumeIntegralInRange<std::size_t>(0, field->size() - 1));
                    }
                    break;
                case 3: field.reset(); break;
                // NULL becomes a present value here, possibly an empty one when no bytes are
                // drawn.
                default: field = field.value_or(std::string()) + data.ConsumeRandomLengthString(4);
            }
            return;
        }
        case 3:  // a row dropped
            if (rows > 0) {
                // Dropping the only row turns the reply into one that found nothing, which the
                // model accepts.
                const auto row = data.ConsumeIntegralInRange<std::size_t>(0, rows - 1);
                const auto begin =
                    reply.fields.begin() + static_cast<std::ptrdiff_t>(row * reply.columns);
                reply.fields.erase(begin, begin + static_cast<std::ptrdiff_t>(reply.columns));
            }
            return;
        case 4:  // a row doubled
            if (rows > 0) {
                const auto row = data.ConsumeIntegralInRange<std::size_t>(0, rows - 1);
                // Copied out first, because inserting into a vector from its own range is not
                // allowed.
                const std::vector<Field> copy(
                    reply.fields.begin() + static_cast<std::ptrdiff_t>(row * reply.columns),
                    reply.fields.begin() + static_cast<std::ptrdiff_t>((row + 1) * reply.columns));
                reply.fields.insert(reply.fields.end(), copy.begin(), copy.end());
            }
            return;
        case 5:  // two rows swapped
            if (rows > 1) {
                // Both draws may name the same row, which leaves the reply as it was.
                const auto a = data.ConsumeIntegralInRange<std::size_t>(0, rows - 1);
                const auto b = data.ConsumeIntegralInRange<std::size_t>(0, rows - 1);
                for (std::size_t c = 0; c < reply.columns; ++c) {
                    std::swap(reply.fields[a * reply.columns + c],
                              reply.fields[b * reply.columns + c]);
                }
            }
            return;
        // Leaves the last row one field short, so the field count no longer matches the columns
        // unless a later mutation changes that.
        case 6:  // the last field lost
            if (!reply.fields.empty()) {
                reply.fields.pop_back();
            }
            return;
        case 7:  // one field inside a row's composite value
            if (!reply.fields.empty()) {
                mutate_inside(data, reply.fields[data.ConsumeIntegralInRange<std::size_t>(
                                        0, reply.fields.size() - 1)]);
            }
            return;
        case 8: {  // a row of an array of rows: dropped, doubled, swapped or changed inside
            if (reply.fields.empty()) {
                return;
            }
            Field& array =
                reply.fields[data.ConsumeIntegralInRange<std::size_t>(0, reply.fields.size() - 1)];
            // A field that is not an array of this kind does not decode and is left alone, so many
            // draws of this case change nothing.
            auto items = array ? wire::decode_bytea_array(*array) : std::nullopt;
            if (!items || items->empty()) {
                return;
            }
            const auto row = data.ConsumeIntegralInRange<std::size_t>(0, items->size() - 1);
            switch (data.ConsumeIntegralInRange(0, 3)) {
                case 0: items->erase(items->begin() + static_cast<std::ptrdiff_t>(row)); break;
                // The copy goes to the end, so an array of records numbered 1, 2, 3 with its first
                // row doubled reads 1, 2, 3, 1 and breaks the rising order.
                case 1: items->push_back((*items)[row]); break;
                case 2: std::swap((*items)[row], items->front()); break;
                default: {
                    // mutate_inside works on a Field, so the item goes through a temporary one; it
                    // stays present, because only fields within it are ever set to NULL.
                    Field inside = (*items)[row];
                    mutate_inside(data, inside);
                    (*items)[row] = inside.value_or(std::string());
                }
            }
            // Encoding the items again keeps the array itself well formed, so what is tested is
            // the rows and not the header.
            array = wire::encode_bytea_array(*items);
            return;
        }
        default:  // another column count
            // Only the claimed count changes and the fields stay, so the two usually disagree
            // afterwards.
            reply.columns = data.ConsumeIntegralInRange<std::size_t>(1, 40);
            return;
    }
}

// Mutates the reply made from `original`, then holds the decoder to the model: the same verdict
// and, when accepted, the same value; unmutated, the original itself.
template <typename Value, typename Decode, typename Model>
void check(FuzzedDataProvider& data, const Value& original, Reply reply, Decode decode,
           Model model) {
    // Zero mutations is a case of its own, tested as a round trip at the end. `reply` is taken by
    // value, so the changes stay in this call.
    const auto mutations = data.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < mutations; ++i) {
        mutate(data, reply);
    }
    const auto decoded = decode(reply.rows());
    const auto modelled = model(reply);
    // The verdicts are compared first, since reading `*modelled` below relies on both being
    // present.
    FUZZ_CHECK(decoded.has_value() == modelled.has_value());
    if (decoded) {
        FUZZ_CHECK(*decoded == *modelled);
    }
    // Without this, a decoder and a model that shared one mistake would agree with each other;
    // here the value must match the one the reply was made from.
    if (mutations == 0) {
        FUZZ_CHECK(decoded && *decoded == original);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    if (data.ConsumeBool()) {
        const db::StoredRecipient original = some_recipient(data);
        // Both decoders answer with an optional inside an optional, the outer one for refusal and
        // the inner one for no row. The original is therefore wrapped once to compare with the
        // inner level.
        check(
            data, std::optional(original), support::postgres::find_reply(original),
            [](const wire::Rows& rows) { return wire::decode_find(rows); }, model_find);
    } else {
        const std::vector<sync::ConflictNote> original = some_notes(data);
        check(data, std::optional(original), support::postgres::notes_reply(original),
              wire::decode_notes, model_notes);
    }
    return 0;
}
