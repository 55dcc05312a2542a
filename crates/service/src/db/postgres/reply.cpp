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

    std::string text(Field value) {
        if (!value) {
            ok_ = false;
            return {};
        }
        return std::string(*value);
    }
    static std::optional<std::string> optional_text(Field value) {
        return value ? std::optional<std::string>(std::in_place, *value) : std::nullopt;
    }
    std::vector<std::string> list(Field value) {
        auto items = value ? decode_bytea_array(*value) : std::nullopt;
        return checked(std::move(items));
    }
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

// The items of one kind as the reply gave them, each with its `seq`.
template <typename Item>
struct Met {
    std::vector<std::int64_t> seqs;
    std::vector<Item> items;

    void reserve(std::size_t count) {
        seqs.reserve(count);
        items.reserve(count);
    }
};

// Moves the items to `out` in the order added (their `seq`), each moved once. A row met again
// is dropped when `repeats` allows it and it is the same row; false otherwise.
template <typename Item>
bool in_order_added(Met<Item>& met, bool repeats, std::vector<Item>& out) {
    // Strictly rising: in order already, and none twice.
    if (std::ranges::adjacent_find(met.seqs, std::ranges::greater_equal{}) == met.seqs.end()) {
        out = std::move(met.items);
        return true;
    }
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(met.seqs.size());
    for (std::size_t i = 0; i < met.seqs.size(); ++i) {
        order.emplace_back(met.seqs[i], i);
    }
    std::ranges::sort(order);
    out.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        Item& item = met.items[order[k].second];
        if (k > 0 && order[k].first == order[k - 1].first) {
            if (!repeats || !(item == out.back())) {
                return false;
            }
            continue;
        }
        out.push_back(std::move(item));
    }
    return true;
}

}  // namespace

std::expected<std::optional<StoredRecipient>, Unreadable> decode_find(const Rows& reply) {
    return decode_find(reply, std::chrono::steady_clock::time_point::max());
}

std::expected<std::optional<StoredRecipient>, Unreadable> decode_find(
    const Rows& reply, std::chrono::steady_clock::time_point until) {
    // The clock is read once per this many rows: a small part of a row's cost.
    constexpr std::size_t kRowsBetweenClocks = 256;
    const auto late = [&] { return std::chrono::steady_clock::now() >= until; };
    namespace part = find_reply;
    if (reply.fields.empty()) {
        return std::nullopt;
    }
    if (reply.columns != part::kColumns || reply.fields.size() % reply.columns != 0) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    std::optional<sync::MergedRecipient> recipient;
    // Each row holds one part; counted first, so that each kind is held in one allocation.
    std::size_t order_rows = 0;
    std::size_t shipment_rows = 0;
    for (std::size_t row = 0; row < reply.rows(); ++row) {
        const bool has_recipient = reply.at(row, part::kRecipient).has_value();
        const bool has_order = reply.at(row, part::kOrder).has_value();
        const bool has_shipment = reply.at(row, part::kShipment).has_value();
        if (int{has_recipient} + int{has_order} + int{has_shipment} != 1) {
            return std::unexpected(Unreadable{});
        }
        order_rows += has_order ? 1 : 0;
        shipment_rows += has_shipment ? 1 : 0;
    }
    Met<StoredOrder> orders;
    Met<StoredShipment> shipments;
    orders.reserve(order_rows);
    shipments.reserve(shipment_rows);
    for (std::size_t row = 0; row < reply.rows() && d.ok(); ++row) {
        if (row % kRowsBetweenClocks == kRowsBetweenClocks - 1 && late()) {
            return std::unexpected(Unreadable{.late = true});
        }
        const Field recipient_part = reply.at(row, part::kRecipient);
        const Field order_part = reply.at(row, part::kOrder);
        const Field shipment_part = reply.at(row, part::kShipment);
        if (recipient_part) {
            const auto fields = decode_record(*recipient_part, part::kRecipientTypes);
            if (!fields || recipient) {
                return std::unexpected(Unreadable{});
            }
            recipient = recipient_of(d, *fields);
        } else if (order_part) {
            const auto fields = decode_record(*order_part, part::kOrderTypes);
            if (!fields) {
                return std::unexpected(Unreadable{});
            }
            orders.seqs.push_back(d.number((*fields)[at(kOrders, "seq")]));
            orders.items.push_back(order_of(d, *fields));
        } else if (shipment_part) {
            const auto fields = decode_record(*shipment_part, part::kShipmentTypes);
            if (!fields) {
                return std::unexpected(Unreadable{});
            }
            shipments.seqs.push_back(d.number((*fields)[at(kShipments, "seq")]));
            shipments.items.push_back(shipment_of(d, *fields));
        }
    }
    if (late()) {
        return std::unexpected(Unreadable{.late = true});
    }
    // A shipment is met once per order that carries its order id; an order only once.
    std::optional<StoredRecipient> found(std::in_place);
    if (!d.ok() || !in_order_added(orders, false, found->orders) ||
        !in_order_added(shipments, true, found->shipments)) {
        return std::unexpected(Unreadable{});
    }
    if (late()) {
        return std::unexpected(Unreadable{.late = true});
    }
    if (!recipient) {
        return std::nullopt;
    }
    found->recipient = std::move(*recipient);
    return found;
}

std::expected<std::optional<std::vector<sync::ConflictNote>>, Unreadable> decode_notes(
    const Rows& reply) {
    // The notes' arrays, the columns of the table after the id.
    constexpr std::size_t kFirst = at(kNotes, "note_recipient_ids");
    constexpr std::size_t kColumns = kNotes.size() - kFirst;
    if (reply.fields.empty()) {
        return std::nullopt;
    }
    if (reply.columns != kColumns || reply.rows() != 1 || reply.fields.size() != kColumns) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    std::vector<std::string> ids = d.list(reply.at(0, at(kNotes, "note_recipient_ids") - kFirst));
    std::vector<std::string> fields = d.list(reply.at(0, at(kNotes, "fields") - kFirst));
    std::vector<std::optional<std::string>> incoming =
        d.nullable_list(reply.at(0, at(kNotes, "incoming_values") - kFirst));
    std::vector<std::optional<std::string>> existing =
        d.nullable_list(reply.at(0, at(kNotes, "existing_values") - kFirst));
    std::vector<std::string> messages = d.list(reply.at(0, at(kNotes, "messages") - kFirst));
    const std::size_t count = ids.size();
    if (!d.ok() || fields.size() != count || incoming.size() != count || existing.size() != count ||
        messages.size() != count) {
        return std::unexpected(Unreadable{});
    }
    std::vector<sync::ConflictNote> notes;
    notes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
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
    if (reply.fields.empty()) {
        return std::nullopt;
    }
    if (reply.columns != kColumns || reply.fields.size() != kColumns) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    const SaveOutcome outcome{.version = d.number(reply.at(0, 0)),
                              .accepted = d.flag(reply.at(0, 1))};
    if (!d.ok()) {
        return std::unexpected(Unreadable{});
    }
    return outcome;
}

std::expected<std::int64_t, Unreadable> decode_count(const Rows& reply) {
    if (reply.columns != 1 || reply.fields.size() != 1) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    const std::int64_t count = d.number(reply.at(0, 0));
    if (!d.ok()) {
        return std::unexpected(Unreadable{});
    }
    return count;
}

}  // namespace service::db::postgres
