#include "db/repository.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

namespace service::db {

namespace {

template <typename T>
std::vector<T> copy_all(const std::vector<const T*>& items) {
    std::vector<T> copies;
    copies.reserve(items.size());
    for (const T* item : items) {
        copies.push_back(*item);
    }
    return copies;
}

// Hashes a pair of addresses, for the set of owners already linked to an order id.
struct AddressPairHash {
    std::size_t operator()(const std::pair<const void*, const void*>& pair) const noexcept {
        const std::size_t first = std::hash<const void*>{}(pair.first);
        return first ^ (std::hash<const void*>{}(pair.second) + 0x9e3779b97f4a7c15U +
                        (first << 6U) + (first >> 2U));
    }
};

}  // namespace

RecipientRepository::RecipientRepository(std::vector<StoredOrder> orders,
                                         std::vector<StoredShipment> shipments)
    : catalogue_(make_catalogue(std::move(orders), std::move(shipments))) {}

std::shared_ptr<const RecipientRepository::Catalogue> RecipientRepository::make_catalogue(
    std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments) {
    if (orders.empty() && shipments.empty()) {
        return nullptr;
    }
    auto catalogue = std::make_shared<Catalogue>();
    catalogue->orders = std::move(orders);
    catalogue->shipments = std::move(shipments);

    // A lookup returns the recipient's orders and the active shipments of any of them, each
    // once and in the order given. Both collections are fixed from here on, so the join is
    // worked out once and a lookup only copies. Outside data decides the ids, so every step is
    // a hash lookup: many recipients sharing one order id cost no more than distinct ids.
    std::unordered_map<std::string_view, std::vector<Joined*>> owners_by_order_id;
    std::unordered_set<std::pair<const void*, const void*>, AddressPairHash> linked;
    for (const StoredOrder& order : catalogue->orders) {
        auto owner = catalogue->joined.find(order.recipient_id);
        if (owner == catalogue->joined.end()) {
            owner = catalogue->joined.emplace(order.recipient_id, Joined{}).first;
        }
        owner->second.orders.push_back(&order);

        std::vector<Joined*>& owners = owners_by_order_id[order.order_id];
        // A recipient with two orders of one id still gets each of their shipments once.
        if (linked.emplace(&owners, &owner->second).second) {
            owners.push_back(&owner->second);
        }
    }
    for (const StoredShipment& shipment : catalogue->shipments) {
        if (!shipment.active) {
            continue;
        }
        const auto owners = owners_by_order_id.find(shipment.order_id);
        if (owners == owners_by_order_id.end()) {
            continue;
        }
        for (Joined* owner : owners->second) {
            owner->shipments.push_back(&shipment);
        }
    }
    return catalogue;
}

std::shared_ptr<const RecipientRepository::Joined> RecipientRepository::join_of(
    std::string_view recipient_id) const {
    if (catalogue_) {
        if (const auto found = catalogue_->joined.find(recipient_id);
            found != catalogue_->joined.end()) {
            return {catalogue_, &found->second};
        }
    }
    return nullptr;
}

RecipientRepository& RecipientRepository::operator=(RecipientRepository&& other) noexcept {
    // The standard leaves a container moved onto itself valid but unspecified (libc++ empties
    // its hash maps); a repository keeps what it holds.
    if (this != &other) {
        recipients_ = std::move(other.recipients_);
        catalogue_ = std::move(other.catalogue_);
        notes_ = std::move(other.notes_);
        erased_ = std::move(other.erased_);
    }
    return *this;
}

std::expected<std::int64_t, VersionConflict> RecipientRepository::save_recipient(
    sync::MergedRecipient recipient, std::int64_t expected_version) {
    const auto stored = recipients_.find(std::string_view(recipient.recipient_id));
    if (stored == recipients_.end()) {
        // An erased id is saved again only by a writer that read it absent, and above every
        // version it held, so that no save read before the erasure brings its data back.
        std::int64_t version = 1;
        if (const auto erased = erased_.find(std::string_view(recipient.recipient_id));
            erased != erased_.end()) {
            if (expected_version != 0 ||
                erased->second == std::numeric_limits<std::int64_t>::max()) {
                return std::unexpected(VersionConflict{.expected = expected_version, .actual = 0});
            }
            version = erased->second + 1;
        }
        recipient.version = version;
        // The join is looked up once here, so that a lookup needs no second hash.
        std::shared_ptr<const Joined> joined = join_of(recipient.recipient_id);
        std::string key = recipient.recipient_id;
        recipients_.emplace(std::move(key),
                            Entry{.recipient = std::move(recipient), .joined = std::move(joined)});
        return version;
    }
    const std::int64_t stored_version = stored->second.recipient.version;
    // The largest version has no successor: refusing is the only save that keeps versions
    // strictly rising.
    if (stored_version != expected_version ||
        stored_version == std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(
            VersionConflict{.expected = expected_version, .actual = stored_version});
    }
    recipient.version = stored_version + 1;
    stored->second.recipient = std::move(recipient);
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

std::expected<std::int64_t, VersionConflict> RecipientRepository::save_merge(
    sync::MergeResult result, std::int64_t expected_version) {
    // The notes' slot is made first, while nothing has changed, so that storing the notes
    // after an accepted save cannot fail; a refused or failed save takes a new slot back.
    auto slot = notes_.find(std::string_view(result.recipient.recipient_id));
    const bool new_slot = slot == notes_.end();
    if (new_slot) {
        slot =
            notes_.emplace(result.recipient.recipient_id, std::vector<sync::ConflictNote>{}).first;
    }
    std::expected<std::int64_t, VersionConflict> saved = std::unexpected(VersionConflict{});
    try {
        saved = save_recipient(std::move(result.recipient), expected_version);
    } catch (...) {
        if (new_slot) {
            notes_.erase(slot);
        }
        throw;
    }
    if (!saved) {
        if (new_slot) {
            notes_.erase(slot);
        }
        return saved;
    }
    slot->second = std::move(result.conflict_notes);
    return saved;
}

bool RecipientRepository::erase_recipient(std::string_view recipient_id) {
    const auto stored = recipients_.find(recipient_id);
    const auto notes = notes_.find(recipient_id);
    const bool has_orders = catalogue_ && catalogue_->joined.contains(recipient_id);
    // Everything that allocates is done before anything changes, so that a failed allocation
    // changes nothing. The old catalogue may be shared with copies, which keep it.
    std::optional<RecipientRepository> rest;
    std::vector<std::shared_ptr<const Joined>> joins;
    if (has_orders) {
        rest.emplace(remaining_orders(recipient_id), remaining_shipments(recipient_id));
        joins.reserve(recipients_.size());
        for (const auto& [id, entry] : recipients_) {
            joins.push_back(rest->join_of(id));
        }
    }
    if (stored != recipients_.end()) {
        // The id's last version, kept for the next save of it (save_recipient).
        const std::int64_t version = stored->second.recipient.version;
        if (const auto erased = erased_.find(recipient_id); erased != erased_.end()) {
            erased->second = std::max(erased->second, version);
        } else {
            erased_.emplace(std::string(recipient_id), version);
        }
    }
    if (has_orders) {
        auto join = joins.begin();
        for (auto& [id, entry] : recipients_) {
            entry.joined = std::move(*join++);
        }
        catalogue_ = std::move(rest->catalogue_);
    }
    const bool removed = has_orders || stored != recipients_.end() || notes != notes_.end();
    if (stored != recipients_.end()) {
        recipients_.erase(stored);
    }
    if (notes != notes_.end()) {
        notes_.erase(notes);
    }
    return removed;
}

std::vector<StoredOrder> RecipientRepository::remaining_orders(
    std::string_view recipient_id) const {
    std::vector<StoredOrder> orders;
    orders.reserve(catalogue_->orders.size());
    for (const StoredOrder& order : catalogue_->orders) {
        if (order.recipient_id != recipient_id) {
            orders.push_back(order);
        }
    }
    return orders;
}

std::vector<StoredShipment> RecipientRepository::remaining_shipments(
    std::string_view recipient_id) const {
    // A shipment goes when the erased orders carried its order id and no other order does.
    std::unordered_set<std::string_view> kept;
    std::unordered_set<std::string_view> erased;
    for (const StoredOrder& order : catalogue_->orders) {
        (order.recipient_id == recipient_id ? erased : kept).insert(order.order_id);
    }
    std::vector<StoredShipment> shipments;
    shipments.reserve(catalogue_->shipments.size());
    for (const StoredShipment& shipment : catalogue_->shipments) {
        if (!erased.contains(shipment.order_id) || kept.contains(shipment.order_id)) {
            shipments.push_back(shipment);
        }
    }
    return shipments;
}

std::optional<StoredRecipient> RecipientRepository::find_recipient(
    std::string_view recipient_id) const {
    const auto stored = recipients_.find(recipient_id);
    if (stored == recipients_.end()) {
        return std::nullopt;
    }
    const Entry& entry = stored->second;
    std::optional<StoredRecipient> found(std::in_place, entry.recipient);
    if (entry.joined) {
        found->orders = copy_all(entry.joined->orders);
        found->shipments = copy_all(entry.joined->shipments);
    }
    return found;
}

std::vector<std::optional<StoredRecipient>> RecipientRepository::find_recipients(
    std::span<const std::string_view> recipient_ids) const {
    std::vector<std::optional<StoredRecipient>> found;
    found.reserve(recipient_ids.size());
    for (const std::string_view id : recipient_ids) {
        found.push_back(find_recipient(id));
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

namespace {

template <typename T>
bool same_items(const std::vector<const T*>& left, const std::vector<const T*>& right) {
    return std::ranges::equal(left, right, [](const T* a, const T* b) { return *a == *b; });
}

}  // namespace

bool RecipientRepository::operator==(const RecipientRepository& other) const {
    const auto same_join = [](const std::shared_ptr<const Joined>& left,
                              const std::shared_ptr<const Joined>& right) {
        if (!left || !right) {
            return !left && !right;
        }
        return same_items(left->orders, right->orders) &&
               same_items(left->shipments, right->shipments);
    };
    const auto same_entries = [&](const Map<Entry>& left, const Map<Entry>& right) {
        return left.size() == right.size() && std::ranges::all_of(left, [&](const auto& item) {
                   const auto match = right.find(item.first);
                   return match != right.end() &&
                          match->second.recipient == item.second.recipient &&
                          same_join(match->second.joined, item.second.joined);
               });
    };
    // No catalogue holds the same as an empty one.
    const auto orders = [](const std::shared_ptr<const Catalogue>& catalogue) {
        return catalogue ? std::span<const StoredOrder>(catalogue->orders)
                         : std::span<const StoredOrder>();
    };
    const auto shipments = [](const std::shared_ptr<const Catalogue>& catalogue) {
        return catalogue ? std::span<const StoredShipment>(catalogue->shipments)
                         : std::span<const StoredShipment>();
    };
    return same_entries(recipients_, other.recipients_) && notes_ == other.notes_ &&
           erased_ == other.erased_ &&
           std::ranges::equal(orders(catalogue_), orders(other.catalogue_)) &&
           std::ranges::equal(shipments(catalogue_), shipments(other.catalogue_));
}

}  // namespace service::db
