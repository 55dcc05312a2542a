#include "db/repository.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace service::db {

namespace {

template <typename T>
std::vector<T> copy_at(const std::vector<T>& items, const std::vector<std::size_t>& positions) {
    std::vector<T> copies;
    copies.reserve(positions.size());
    for (const std::size_t position : positions) {
        copies.push_back(items[position]);
    }
    return copies;
}

}  // namespace

RecipientRepository::RecipientRepository(std::vector<StoredOrder> orders,
                                         std::vector<StoredShipment> shipments)
    : orders_(std::move(orders)), shipments_(std::move(shipments)) {
    // A lookup returns the recipient's orders and the active shipments of any of them, each
    // once and in the order given. Both collections are fixed from here on, so the join is
    // worked out once and a lookup only copies.
    Map<std::vector<Joined*>> owners_by_order_id;
    for (std::size_t position = 0; position < orders_.size(); ++position) {
        const StoredOrder& order = orders_[position];
        auto owner = joined_.find(order.recipient_id);
        if (owner == joined_.end()) {
            owner = joined_.emplace(order.recipient_id, Joined{}).first;
        }
        owner->second.orders.push_back(position);

        auto owners = owners_by_order_id.find(order.order_id);
        if (owners == owners_by_order_id.end()) {
            owners = owners_by_order_id.emplace(order.order_id, std::vector<Joined*>{}).first;
        }
        // A recipient with two orders of one id still gets each of their shipments once.
        if (std::ranges::find(owners->second, &owner->second) == owners->second.end()) {
            owners->second.push_back(&owner->second);
        }
    }
    for (std::size_t position = 0; position < shipments_.size(); ++position) {
        const StoredShipment& shipment = shipments_[position];
        if (!shipment.active) {
            continue;
        }
        const auto owners = owners_by_order_id.find(shipment.order_id);
        if (owners == owners_by_order_id.end()) {
            continue;
        }
        for (Joined* owner : owners->second) {
            owner->shipments.push_back(position);
        }
    }
}

std::expected<std::int64_t, VersionConflict> RecipientRepository::save_recipient(
    sync::MergedRecipient recipient, std::int64_t expected_version) {
    const auto stored = recipients_.find(std::string_view(recipient.recipient_id));
    if (stored == recipients_.end()) {
        recipient.version = 1;
        std::string key = recipient.recipient_id;
        recipients_.emplace(std::move(key), std::move(recipient));
        return 1;
    }
    const std::int64_t stored_version = stored->second.version;
    // The largest version has no successor: refusing is the only save that keeps versions
    // strictly rising.
    if (stored_version != expected_version ||
        stored_version == std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(
            VersionConflict{.expected = expected_version, .actual = stored_version});
    }
    recipient.version = stored_version + 1;
    stored->second = std::move(recipient);
    return stored_version + 1;
}

void RecipientRepository::save_conflict_notes(std::string_view recipient_id,
                                              std::vector<sync::ConflictNote> notes) {
    const auto stored = notes_.find(recipient_id);
    if (stored == notes_.end()) {
        notes_.emplace(std::string(recipient_id), std::move(notes));
    } else {
        stored->second = std::move(notes);
    }
}

std::optional<StoredRecipient> RecipientRepository::find_recipient(
    std::string_view recipient_id) const {
    const auto stored = recipients_.find(recipient_id);
    if (stored == recipients_.end()) {
        return std::nullopt;
    }
    std::optional<StoredRecipient> found(std::in_place, stored->second);
    if (const auto joined = joined_.find(recipient_id); joined != joined_.end()) {
        found->orders = copy_at(orders_, joined->second.orders);
        found->shipments = copy_at(shipments_, joined->second.shipments);
    }
    return found;
}

std::optional<std::vector<sync::ConflictNote>> RecipientRepository::find_conflict_notes(
    std::string_view recipient_id) const {
    const auto stored = notes_.find(recipient_id);
    if (stored == notes_.end()) {
        return std::nullopt;
    }
    return stored->second;
}

}  // namespace service::db
