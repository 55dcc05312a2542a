#include "db/postgres/reply.hpp"

#include <string>
#include <utility>

namespace service::db::postgres {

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

sync::MergedRecipient recipient_at(Decoder& d, const Rows& reply, std::size_t row) {
    const auto at = [&](std::size_t column) {
        return reply.at(row, find_reply::kRecipient + column);
    };
    sync::MergedRecipient r;
    r.recipient_id = d.text(at(0));
    r.github_id = Decoder::optional_text(at(1));
    r.shopify_customer_id = Decoder::optional_text(at(2));
    r.shopify_order_id = Decoder::optional_text(at(3));
    r.discord_username = Decoder::optional_text(at(4));
    r.attr_1 = Decoder::optional_text(at(5));
    r.missing_fields = d.list(at(6));
    r.discrepancy.warning = d.flag(at(7));
    r.discrepancy.message = Decoder::optional_text(at(8));
    r.manual_overrides.discord_username = Decoder::optional_text(at(9));
    r.version = d.number(at(10));
    r.attr_5 = Decoder::optional_text(at(11));
    r.attr_7 = Decoder::optional_text(at(12));
    r.attr_8 = Decoder::optional_text(at(13));
    r.list_1 = d.list(at(14));
    r.list_2 = d.list(at(15));
    return r;
}

StoredOrder order_at(Decoder& d, const Rows& reply, std::size_t row) {
    const auto at = [&](std::size_t column) { return reply.at(row, find_reply::kOrder + column); };
    return {.order_id = d.text(at(0)),
            .recipient_id = d.text(at(1)),
            .order_text_1 = Decoder::optional_text(at(2)),
            .order_text_2 = Decoder::optional_text(at(3)),
            .order_list = d.list(at(4)),
            .order_value = d.number(at(5))};
}

StoredShipment shipment_at(Decoder& d, const Rows& reply, std::size_t row) {
    const auto at = [&](std::size_t column) {
        return reply.at(row, find_reply::kShipment + column);
    };
    return {.shipment_id = d.text(at(0)),
            .order_id = d.text(at(1)),
            .shipment_text = d.text(at(2)),
            .shipment_text_1 = Decoder::optional_text(at(3)),
            .shipment_text_2 = Decoder::optional_text(at(4)),
            .active = d.flag(at(5)),
            .shipment_value = d.number(at(6))};
}

}  // namespace

std::expected<std::optional<StoredRecipient>, Unreadable> decode_find(const Rows& reply) {
    if (reply.fields.empty()) {
        return std::nullopt;
    }
    if (reply.columns != find_reply::kColumns || reply.fields.size() % reply.columns != 0) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    std::optional<StoredRecipient> found(std::in_place);
    std::int64_t last_part = -1;
    for (std::size_t row = 0; row < reply.rows() && d.ok(); ++row) {
        const std::int64_t part = d.number(reply.at(row, find_reply::kPart));
        static_cast<void>(d.number(reply.at(row, find_reply::kSeq)));
        // The recipient comes first and once; then orders; then shipments.
        const bool in_place = row == 0 ? part == find_reply::kRecipientPart
                                       : part >= last_part && part != find_reply::kRecipientPart;
        if (!d.ok() || !in_place) {
            return std::unexpected(Unreadable{});
        }
        last_part = part;
        if (part == find_reply::kRecipientPart) {
            found->recipient = recipient_at(d, reply, row);
        } else if (part == find_reply::kOrderPart) {
            found->orders.push_back(order_at(d, reply, row));
        } else if (part == find_reply::kShipmentPart) {
            found->shipments.push_back(shipment_at(d, reply, row));
        } else {
            return std::unexpected(Unreadable{});
        }
    }
    if (!d.ok()) {
        return std::unexpected(Unreadable{});
    }
    return found;
}

std::expected<std::optional<std::vector<sync::ConflictNote>>, Unreadable> decode_notes(
    const Rows& reply) {
    constexpr std::size_t kColumns = 5;
    if (reply.fields.empty()) {
        return std::nullopt;
    }
    if (reply.columns != kColumns || reply.rows() != 1 || reply.fields.size() != kColumns) {
        return std::unexpected(Unreadable{});
    }
    Decoder d;
    std::vector<std::string> ids = d.list(reply.at(0, 0));
    std::vector<std::string> fields = d.list(reply.at(0, 1));
    std::vector<std::optional<std::string>> incoming = d.nullable_list(reply.at(0, 2));
    std::vector<std::optional<std::string>> existing = d.nullable_list(reply.at(0, 3));
    std::vector<std::string> messages = d.list(reply.at(0, 4));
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
