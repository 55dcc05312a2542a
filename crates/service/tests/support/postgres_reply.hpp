// Replies of the PostgreSQL store's statements made as the server makes them, for the tests and
// the fuzz target of the reply decoder. A reply owns its bytes; rows() views them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/postgres/codec.hpp"
#include "db/postgres/reply.hpp"

namespace support::postgres {

namespace wire = service::db::postgres;

struct Reply {
    std::size_t columns = 0;
    std::vector<std::optional<std::string>> fields;  // row after row; absent is NULL

    [[nodiscard]] wire::Rows rows() const {
        wire::Rows rows{.columns = columns, .fields = {}};
        for (const auto& field : fields) {
            rows.fields.push_back(field ? wire::Field(*field) : wire::Field());
        }
        return rows;
    }
    std::optional<std::string>& at(std::size_t row, std::size_t column) {
        return fields[row * columns + column];
    }
};

inline std::string list(const std::vector<std::string>& items) {
    return wire::encode_bytea_array(items);
}

// A composite value: each field with its type, NULL when absent.
inline std::string record(std::span<const unsigned> types,
                          std::span<const std::optional<std::string>> fields) {
    std::string out;
    wire::put_int32(out, static_cast<std::int32_t>(fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        wire::put_int32(out, static_cast<std::int32_t>(types[i]));
        if (fields[i]) {
            wire::put_int32(out, static_cast<std::int32_t>(fields[i]->size()));
            out += *fields[i];
        } else {
            wire::put_int32(out, -1);
        }
    }
    return out;
}

// The whole rows of the tables that hold `found`, each with its `seq` (the order's or shipment's
// place in `found`, from 1).
inline std::string recipient_row(const service::sync::MergedRecipient& r) {
    const std::optional<std::string> fields[] = {
        std::string(32, 'd'),  // the digest, which the reader does not use
        r.recipient_id,
        r.github_id,
        r.shopify_customer_id,
        r.shopify_order_id,
        r.discord_username,
        r.attr_1,
        list(r.missing_fields),
        wire::encode_bool(r.discrepancy.warning),
        r.discrepancy.message,
        r.manual_overrides.discord_username,
        wire::encode_int64(r.version),
        r.attr_5,
        r.attr_7,
        r.attr_8,
        list(r.list_1),
        list(r.list_2),
    };
    return record(wire::find_reply::kRecipientTypes, fields);
}
inline std::string order_row(std::int64_t seq, const service::db::StoredOrder& o) {
    const std::optional<std::string> fields[] = {wire::encode_int64(seq),
                                                 o.order_id,
                                                 o.recipient_id,
                                                 o.order_text_1,
                                                 o.order_text_2,
                                                 list(o.order_list),
                                                 wire::encode_int64(o.order_value)};
    return record(wire::find_reply::kOrderTypes, fields);
}
inline std::string shipment_row(std::int64_t seq, const service::db::StoredShipment& s) {
    const std::optional<std::string> fields[] = {wire::encode_int64(seq),
                                                 s.shipment_id,
                                                 s.order_id,
                                                 s.shipment_text,
                                                 s.shipment_text_1,
                                                 s.shipment_text_2,
                                                 wire::encode_bool(s.active),
                                                 wire::encode_int64(s.shipment_value)};
    return record(wire::find_reply::kShipmentTypes, fields);
}

// The lookup's reply for `found`, as the server sends it: one row, the orders' and shipments'
// arrays NULL when the recipient has no orders (it has no row of them then), and each array's
// rows numbered from 1 in their order.
inline Reply find_reply(const service::db::StoredRecipient& found) {
    namespace at = wire::find_reply;
    Reply reply{.columns = at::kColumns, .fields = {}};
    reply.fields.resize(at::kColumns);
    reply.at(0, at::kRecipient) = recipient_row(found.recipient);
    if (found.orders.empty() && found.shipments.empty()) {
        return reply;
    }
    std::vector<std::string> orders;
    orders.reserve(found.orders.size());
    for (std::size_t i = 0; i < found.orders.size(); ++i) {
        orders.push_back(order_row(static_cast<std::int64_t>(i + 1), found.orders[i]));
    }
    std::vector<std::string> shipments;
    shipments.reserve(found.shipments.size());
    for (std::size_t i = 0; i < found.shipments.size(); ++i) {
        shipments.push_back(shipment_row(static_cast<std::int64_t>(i + 1), found.shipments[i]));
    }
    reply.at(0, at::kOrders) = list(orders);
    reply.at(0, at::kShipments) = list(shipments);
    return reply;
}

// The notes reply: one row of five parallel arrays.
inline Reply notes_reply(const std::vector<service::sync::ConflictNote>& notes) {
    std::vector<wire::Field> ids;
    std::vector<wire::Field> fields;
    std::vector<wire::Field> incoming;
    std::vector<wire::Field> existing;
    std::vector<wire::Field> messages;
    for (const service::sync::ConflictNote& note : notes) {
        ids.emplace_back(note.recipient_id);
        fields.emplace_back(note.field);
        incoming.push_back(note.incoming_value ? wire::Field(*note.incoming_value) : wire::Field());
        existing.push_back(note.existing_value ? wire::Field(*note.existing_value) : wire::Field());
        messages.emplace_back(note.message);
    }
    return {.columns = 5,
            .fields = {wire::encode_bytea_array(ids), wire::encode_bytea_array(fields),
                       wire::encode_bytea_array(incoming), wire::encode_bytea_array(existing),
                       wire::encode_bytea_array(messages)}};
}

}  // namespace support::postgres
