/*
 * Turns replies into owned records in steps that each refuse the whole reply on the first
 * mismatch. The shape is checked first, since Rows::at does no bounds check. Composite values are
 * then split into fields by their table's column types, and a Decoder converts each field. The
 * Decoder notes failures instead of returning them, so a function builds its values first and must
 * ask ok() before handing them out. A lookup passes one Decoder through the recipient, the orders
 * and the shipments in turn, and watches a deadline on the way. An empty reply is an answer of its
 * own, except for a count.
 */
#include "db/postgres/reply.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

namespace service::db::postgres {

using columns::at;
using columns::kNotes;
using columns::kOrders;
using columns::kRecipients;
using columns::kShipments;

namespace {

// Turns binary fields into record members; any field that is not what its column promises
// marks the whole reply unreadable, and every later read keeps it so.
class Decoder {
public:
    [[nodiscard]] bool ok() const noexcept { return ok_; }

    // For a column that must hold a value: NULL is refused, not read as empty text. The bytes are
    // copied because the field only points into the result, which the lookups free right after
    // decoding.
    std::string text(Field value) {
        if (!value) {
            ok_ = false;
            return {};
        }
        return std::string(*value);
    }
    // NULL is a valid value here, so nothing can fail and ok_ is not touched; that is why this one
    // can be static.
    static std::optional<std::string> optional_text(Field value) {
        return value ? std::optional<std::string>(std::in_place, *value) : std::nullopt;
    }
    // A NULL array and an undecodable one are refused alike; an array of no items is a valid empty
    // list.
    std::vector<std::string> list(Field value) {
        auto items = value ? decode_bytea_array(*value) : std::nullopt;
        return checked(std::move(items));
    }
    // Single items may be NULL, but the array itself may not.
    std::vector<std::optional<std::string>> nullable_list(Field value) {
        auto items = value ? decode_nullable_bytea_array(*value) : std::nullopt;
        return checked(std::move(items));
    }
    bool flag(Field value) { return checked(value ? decode_bool(*value) : std::nullopt); }
    std::int64_t number(Field value) {
        return checked(value ? decode_int64(*value) : std::nullopt);
    }

private:
    template <typename T>
    T checked(std::optional<T> decoded) {
        // The caller gets a placeholder (0, false or an empty list) and carries on, so a value
        // read here means nothing until ok() has been asked. Nothing sets ok_ back to true.
        if (!decoded) {
            ok_ = false;
            return T{};
        }
        return std::move(*decoded);
    }

    bool ok_ = true;
};

// A recipient from the fields of its row, after the id's digest.
sync::MergedRecipient recipient_of(Decoder& d, std::span<const Field> f) {
    // Fields are found by column name, so their positions follow the table's description. The span
    // must hold a field for every column of kRecipients.
    sync::MergedRecipient r;
    r.recipient_id = d.text(f[at(kRecipients, "recipient_id")]);
    r.github_id = Decoder::optional_text(f[at(kRecipients, "github_id")]);
    r.shopify_customer_id = Decoder::optional_text(f[at(kRecipients, "shopify_customer_id")]);
    r.shopify_order_id = Decoder::optional_text(f[at(kRecipients, "shopify_order_id")]);
    r.discord_username = Decoder::optional_text(f[at(kRecipients, "discord_username")]);
    r.attr_1 = Decoder::optional_text(f[at(kRecipients, "attr_1")]);
    r.missing_fields = d.list(f[at(kRecipients, "missing_fields")]);
    r.discrepancy.warning = d.flag(f[at(kRecipients, "discrepancy_warning")]);
    r.discrepancy.message = Decoder::optional_text(f[at(kRecipients, "discrepancy_message")]);
    r.manual_overrides.discord_username =
        Decoder::optional_text(f[at(kRecipients, "override_discord_username")]);
    r.version = d.number(f[at(kRecipients, "version")]);
    r.attr_5 = Decoder::optional_text(f[at(kRecipients, "attr_5")]);
    r.attr_7 = Decoder::optional_text(f[at(kRecipients, "attr_7")]);
    r.attr_8 = Decoder::optional_text(f[at(kRecipients, "attr_8")]);
    r.list_1 = d.list(f[at(kRecipients, "list_1")]);
    r.list_2 = d.list(f[at(kRecipients, "list_2")]);
    return r;
}

// The row's seq is left out of the record: decode_rows has already read it to check the order.
StoredOrder order_of(Decoder& d, std::span<const Field> f) {
    return {.order_id = d.text(f[at(kOrders, "order_id")]),
            .recipient_id = d.text(f[at(kOrders, "recipient_id")]),
            .order_text_1 = Decoder::optional_text(f[at(kOrders, "order_text_1")]),
            .order_text_2 = Decoder::optional_text(f[at(kOrders, "order_text_2")]),
            .order_list = d.list(f[at(kOrders, "order_list")]),
            .order_value = d.number(f[at(kOrders, "order_value")])};
}

StoredShipment shipment_of(Decoder& d, std::span<const Field> f) {
    return {.shipment_id = d.text(f[at(kShipments, "shipment_id")]),
            .order_id = d.text(f[at(kShipments, "order_id")]),
            .shipment_text = d.text(f[at(kShipments, "shipment_text")]),
            .shipment_text_1 = Decoder::optional_text(f[at(kShipments, "shipment_text_1")]),
            .shipment_text_2 = Decoder::optional_text(f[at(kShipments, "shipment_text_2")]),
            .active = d.flag(f[at(kShipments, "active")]),
            .shipment_value = d.number(f[at(kShipments, "shipment_value")])};
}

// Decodes the rows of one table that `array` (a bytea[] of composite values of `types`, or NULL
// for none) holds, each by `make`, into `out`: each once, in the order added, which the rows'
// `seq` (their first field) must show strictly rising. False for anything else, or (`late`) once
// the clock reaches `until`.
template <typename Item, std::size_t N, typename Make>
std::expected<void, Unreadable> decode_rows(Decoder& d, Field array,
                                            const std::array<unsigned, N>& types, Make make,
                                            std::vector<Item>& out,
                                            std::chrono::steady_clock::time_point until) {
    // The clock is read once per this many rows: a small part of a row's cost.
    constexpr std::size_t kRowsBetweenClocks = 256;
    // NULL stands for no rows, so this succeeds with `out` unchanged and without looking at the
    // decoder's state.
    if (!array) {
        return {};
    }
    const auto rows = decode_bytea_views(*array);
    if (!rows) {
        return std::unexpected(Unreadable{});
    }
    out.reserve(rows->size());
    std::int64_t last = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        // The first reading comes at i = 255, before the 256th row is decoded, and the next at i =
        // 511. A shorter array is not timed here, which leaves it to the check at the end of
        // decode_find.
        if (i % kRowsBetweenClocks == kRowsBetweenClocks - 1 &&
            std::chrono::steady_clock::now() >= until) {
            return std::unexpected(Unreadable{.late = true});
        }
        const auto fields = decode_record((*rows)[i], types);
        if (!fields) {
            return std::unexpected(Unreadable{});
        }
        const std::int64_t seq = d.number((*fields)[0]);
        // The first row may have any seq; after it, 5, 7, 7 is refused at the third row because 7
        // <= 7. Asking ok() here also stops at a bad field that `make` met in the row before.
        if (!d.ok() || (i > 0 && seq <= last)) {
            return std::unexpected(Unreadable{});
        }
        last = seq;
        out.push_back(make(d, *fields));
    }
    // The loop asks ok() before each `make`, so a bad field in the last row shows only here.
    if (!d.ok()) {
        return std::unexpected(Unreadable{});
    }
    return {};
}

}  // namespace

// With the latest possible time as the limit, the clock checks do not cut the decoding short.
std::expected<std::optional<StoredRecipient>, Unreadable> decode_find(const Rows& reply) {
    return decode_find(reply, std::chrono::steady_clock::time_point::max());
}

std::expected<std::optional<StoredRecipient>, Unreadable> decode_find(
    const Rows& reply, std::chrono::steady_clock::time_point until) {
    namespace part = find_reply;
    // decode_rows takes field 0 of each row as its seq, which holds only while seq is the first
    // column of both tables.
    static_assert(at(kOrders, "seq") == 0 && at(kShipments, "seq") == 0);
    // This must come before the shape check, which would refuse a reply without rows; here it
    // means that the id is not stored.
    if (reply.fields.empty()) {
        return std::nullopt;
    }
    // Three fields in three columns make exactly one row; two rows would bring six fields and be
    // refused.
    if (reply.columns != part::kColumns || reply.fields.size() != part::kColumns) {
        return std::unexpected(Unreadable{});
    }
    const Field recipient_part = reply.at(0, part::kRecipient);
    const auto fields =
        recipient_part ? decode_record(*recipient_part, part::kRecipientTypes) : std::nullopt;
    if (!fields) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    std::optional<StoredRecipient> found(std::in_place);
    found->recipient = recipient_of(d, *fields);
    // This cannot be left to decode_rows: when both arrays are NULL it returns success without
    // asking the decoder, and a damaged recipient would pass.
    if (!d.ok()) {
        return std::unexpected(Unreadable{});
    }
    if (auto orders = decode_rows(d, reply.at(0, part::kOrders), part::kOrderTypes, order_of,
                                  found->orders, until);
        !orders) {
        return std::unexpected(orders.error());
    }
    if (auto shipments = decode_rows(d, reply.at(0, part::kShipments), part::kShipmentTypes,
                                     shipment_of, found->shipments, until);
        !shipments) {
        return std::unexpected(shipments.error());
    }
    // Even a fully decoded record is given up once time has run out. `late` lets the caller report
    // a timeout and not an unreadable reply.
    if (std::chrono::steady_clock::now() >= until) {
        return std::unexpected(Unreadable{.late = true});
    }
    return found;
}

std::expected<std::optional<std::vector<sync::ConflictNote>>, Unreadable> decode_notes(
    const Rows& reply) {
    // The notes' arrays, the columns of the table after the id.
    constexpr std::size_t kFirst = at(kNotes, "note_recipient_ids");
    constexpr std::size_t kColumns = kNotes.size() - kFirst;
    // No row means that no notes were stored for the id, while a row of five empty arrays gives an
    // empty list.
    if (reply.fields.empty()) {
        return std::nullopt;
    }
    if (reply.columns != kColumns || reply.rows() != 1 || reply.fields.size() != kColumns) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    // The reply leaves out the columns before the first array, so kFirst is subtracted from each
    // table position: note_recipient_ids itself lands at 0.
    std::vector<std::string> ids = d.list(reply.at(0, at(kNotes, "note_recipient_ids") - kFirst));
    std::vector<std::string> fields = d.list(reply.at(0, at(kNotes, "fields") - kFirst));
    std::vector<std::optional<std::string>> incoming =
        d.nullable_list(reply.at(0, at(kNotes, "incoming_values") - kFirst));
    std::vector<std::optional<std::string>> existing =
        d.nullable_list(reply.at(0, at(kNotes, "existing_values") - kFirst));
    std::vector<std::string> messages = d.list(reply.at(0, at(kNotes, "messages") - kFirst));
    const std::size_t count = ids.size();
    // Equal lengths alone prove nothing: an array that failed to decode comes back empty, so five
    // failures would agree on a count of 0.
    if (!d.ok() || fields.size() != count || incoming.size() != count || existing.size() != count ||
        messages.size() != count) {
        return std::unexpected(Unreadable{});
    }
    std::vector<sync::ConflictNote> notes;
    notes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Item i of each array belongs to note i; the strings are moved out, as the arrays are not
        // used again.
        notes.push_back(sync::ConflictNote{.recipient_id = std::move(ids[i]),
                                           .field = std::move(fields[i]),
                                           .incoming_value = std::move(incoming[i]),
                                           .existing_value = std::move(existing[i]),
                                           .message = std::move(messages[i])});
    }
    return notes;
}

std::expected<std::optional<SaveOutcome>, Unreadable> decode_save(const Rows& reply) {
    constexpr std::size_t kColumns = 2;
    // Passed on as no outcome rather than an error, so that the save can run again.
    if (reply.fields.empty()) {
        return std::nullopt;
    }
    if (reply.columns != kColumns || reply.fields.size() != kColumns) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    // Version 7 with true means this save stored version 7; 7 with false means it was refused and
    // the row stands at 7. An erased id answers 0 with false.
    const SaveOutcome outcome{.version = d.number(reply.at(0, 0)),
                              .accepted = d.flag(reply.at(0, 1))};
    if (!d.ok()) {
        return std::unexpected(Unreadable{});
    }
    return outcome;
}

std::expected<std::int64_t, Unreadable> decode_count(const Rows& reply) {
    // An empty reply is refused here, because a count comes with a row even when it is 0.
    if (reply.columns != 1 || reply.fields.size() != 1) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    const std::int64_t count = d.number(reply.at(0, 0));
    // Without this, an unreadable count would pass as 0, which an erasure takes to mean that
    // nothing was removed.
    if (!d.ok()) {
        return std::unexpected(Unreadable{});
    }
    return count;
}

}  // namespace service::db::postgres
