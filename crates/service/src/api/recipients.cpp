/*
 * Turns a looked-up recipient, with its orders and shipments, into the snapshot served to callers.
 * The repository overload just does the lookup, while snapshot_of does the rest on a value it
 * owns, so it works for any store. Its steps run in a fixed order: counts, flags and comparisons
 * come first, and texts are moved out afterwards, because a moved-from text must not be read
 * again.
 */
#include "api/recipients.hpp"

#include <algorithm>
#include <utility>

namespace service::api {

namespace {

constexpr std::string_view kStaleMarker = "stale";

std::string not_found_message(std::string_view recipient_id) {
    constexpr std::string_view kPrefix = "recipient ";
    constexpr std::string_view kSuffix = " not found";
    std::string message;
    message.reserve(kPrefix.size() + recipient_id.size() + kSuffix.size());
    message.append(kPrefix).append(recipient_id).append(kSuffix);
    return message;
}

// The first order with an `order_text_1`, else the first order, else none.
db::StoredOrder* select_order(std::vector<db::StoredOrder>& orders) {
    const auto with_text = std::ranges::find_if(
        orders, [](const db::StoredOrder& order) { return order.order_text_1.has_value(); });
    if (with_text != orders.end()) {
        return &*with_text;
    }
    // The pointer refers into `orders`, so the vector must not grow or shrink while it is in use;
    // null means there are no orders.
    return orders.empty() ? nullptr : &orders.front();
}

}  // namespace

std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    const db::RecipientRepository& repository, std::string_view recipient_id) {
    return snapshot_of(recipient_id, repository.find_recipient(recipient_id));
}

std::expected<RecipientSnapshot, ServiceError> snapshot_of(
    std::string_view recipient_id, std::optional<db::StoredRecipient> found) {
    if (!found) {
        return std::unexpected(
            ServiceError(ServiceError::Kind::NotFound, not_found_message(recipient_id)));
    }
    sync::MergedRecipient& recipient = found->recipient;
    std::vector<db::StoredOrder>& orders = found->orders;
    std::vector<db::StoredShipment>& shipments = found->shipments;

    // Everything below takes texts over from the copy `found`, which is released on return;
    // copies are made only where the snapshot holds a text twice.
    RecipientSnapshot snapshot;
    snapshot.order_count = orders.size();
    snapshot.shipment_count = shipments.size();
    // Any entry counts here, the stale marker included: a list holding just "stale" sets both
    // flags.
    snapshot.incomplete = !recipient.missing_fields.empty();
    snapshot.stale =
        std::ranges::find(recipient.missing_fields, kStaleMarker) != recipient.missing_fields.end();

    if (db::StoredOrder* selected = select_order(orders)) {
        // Runs before the order's id and the shipments' texts are moved out below; the texts are
        // copied because the full list needs them too.
        for (const db::StoredShipment& shipment : shipments) {
            if (shipment.order_id == selected->order_id) {
                snapshot.selected_order_shipment_texts.push_back(shipment.shipment_text);
            }
        }
        // An order picked merely for being first still supplies its shipment texts, but its id is
        // left unset.
        if (selected->order_text_1) {
            snapshot.selected_order_id = std::move(selected->order_id);
        }
        snapshot.selected_order_text_1 = selected->order_text_1;
        snapshot.order_text_1 = std::move(selected->order_text_1);
    }

    // Searches independently of the selected order: if A has just order_text_2 and B has
    // order_text_1, B is selected while the entry comes from A. The break keeps it to one entry at
    // most.
    for (db::StoredOrder& order : orders) {
        if (order.order_text_2) {
            snapshot.order_entries.push_back(SnapshotEntry{
                .entry_text_1 = std::string(),
                .entry_text_2 = std::move(*order.order_text_2),
                .entry_text_3 = std::nullopt,
            });
            break;
        }
    }

    snapshot.all_shipment_texts.reserve(shipments.size());
    for (db::StoredShipment& shipment : shipments) {
        snapshot.all_shipment_texts.push_back(std::move(shipment.shipment_text));
    }
    snapshot.shipment_texts = snapshot.all_shipment_texts;

    // Must precede the two moves below, which empty its sources. A username that is present but
    // empty still wins over the id.
    snapshot.display_name =
        recipient.discord_username ? *recipient.discord_username : recipient.recipient_id;
    snapshot.recipient_id = std::move(recipient.recipient_id);
    snapshot.discord_username = std::move(recipient.discord_username);
    snapshot.attr_1 = std::move(recipient.attr_1);
    snapshot.shopify_customer_id = std::move(recipient.shopify_customer_id);
    snapshot.shopify_order_id = std::move(recipient.shopify_order_id);
    snapshot.discrepancy_warning = recipient.discrepancy.warning;
    snapshot.discrepancy_message = std::move(recipient.discrepancy.message);
    snapshot.missing_fields = std::move(recipient.missing_fields);
    return snapshot;
}

}  // namespace service::api
