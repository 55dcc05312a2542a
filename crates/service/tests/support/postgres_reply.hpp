// Replies of the PostgreSQL store's statements made as the server makes them, for the tests and
// the fuzz target of the reply decoder. A reply owns its bytes; rows() views them.
#pragma once

#include <cstddef>
#include <optional>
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

// The lookup's reply for `found`: its recipient row, then a row per order and per shipment.
inline Reply find_reply(const service::db::StoredRecipient& found) {
    namespace at = wire::find_reply;
    Reply reply{.columns = at::kColumns, .fields = {}};
    const auto row = [&](std::int64_t part, std::int64_t seq) {
        reply.fields.resize(reply.fields.size() + at::kColumns);
        reply.at(reply.fields.size() / at::kColumns - 1, at::kPart) = wire::encode_int64(part);
        reply.at(reply.fields.size() / at::kColumns - 1, at::kSeq) = wire::encode_int64(seq);
        return reply.fields.size() / at::kColumns - 1;
    };
    const service::sync::MergedRecipient& r = found.recipient;
    const std::size_t first = row(at::kRecipientPart, 0);
    const std::optional<std::string> recipient_fields[] = {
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
    for (std::size_t i = 0; i < std::size(recipient_fields); ++i) {
        reply.at(first, at::kRecipient + i) = recipient_fields[i];
    }
    std::int64_t seq = 1;
    for (const service::db::StoredOrder& o : found.orders) {
        const std::size_t n = row(at::kOrderPart, seq++);
        const std::optional<std::string> fields[] = {
            o.order_id,     o.recipient_id,     o.order_text_1,
            o.order_text_2, list(o.order_list), wire::encode_int64(o.order_value)};
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            reply.at(n, at::kOrder + i) = fields[i];
        }
    }
    for (const service::db::StoredShipment& s : found.shipments) {
        const std::size_t n = row(at::kShipmentPart, seq++);
        const std::optional<std::string> fields[] = {s.shipment_id,
                                                     s.order_id,
                                                     s.shipment_text,
                                                     s.shipment_text_1,
                                                     s.shipment_text_2,
                                                     wire::encode_bool(s.active),
                                                     wire::encode_int64(s.shipment_value)};
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            reply.at(n, at::kShipment + i) = fields[i];
        }
    }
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
