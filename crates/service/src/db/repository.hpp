// The in-memory recipient store: merged recipients under a version counter with an optimistic
// check on write, the conflict notes of each recipient's last merge, and the orders and
// shipments that a lookup joins to a recipient. Takes no locks: saves need exclusive access,
// lookups only shared access, and whoever shares a repository between threads provides both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../export.hpp"
#include "../sync/conflict_notes.hpp"
#include "../sync/records.hpp"

namespace service::db {

// One order of a recipient; shipments refer to it by `order_id`.
struct StoredOrder {
    std::string order_id{};
    std::string recipient_id{};
    std::optional<std::string> order_text_1{};
    std::optional<std::string> order_text_2{};
    std::vector<std::string> order_list{};
    std::int64_t order_value = 0;

    bool operator==(const StoredOrder&) const = default;
};

// One shipment of an order. Only active shipments are joined to a recipient.
struct StoredShipment {
    std::string shipment_id{};
    std::string order_id{};
    std::string shipment_text{};
    std::optional<std::string> shipment_text_1{};
    std::optional<std::string> shipment_text_2{};
    bool active = false;
    std::int64_t shipment_value = 0;

    bool operator==(const StoredShipment&) const = default;
};

// What a lookup returns: a deep copy of the stored record with the recipient's own orders and
// the active shipments of those orders, each once, in the order the repository was given them.
struct StoredRecipient {
    sync::MergedRecipient recipient{};
    std::vector<StoredOrder> orders{};
    std::vector<StoredShipment> shipments{};

    bool operator==(const StoredRecipient&) const = default;
};

// Why a save was refused: the version the caller expected and the one stored.
struct VersionConflict {
    std::int64_t expected = 0;
    std::int64_t actual = 0;

    bool operator==(const VersionConflict&) const = default;
};

// Merged recipients by id, the notes of each one's last merge, and the fixed orders and
// shipments that a lookup joins to a recipient. Movable and copyable; a copy is deep (the fixed
// orders and shipments are shared, since only an erase changes them, and it lays them out anew). A
// moved-from or self-moved repository stays valid: every operation is safe on it, and it can be
// assigned again.
class RecipientRepository {
public:
    // An empty repository with no orders or shipments.
    RecipientRepository() = default;

    // A repository holding these orders and shipments, which never change afterwards. Lookups
    // visit them in the order given, so every result is deterministic.
    SERVICE_EXPORT RecipientRepository(std::vector<StoredOrder> orders,
                                       std::vector<StoredShipment> shipments);

    // Stores `recipient` under its `recipient_id` and returns the version now stored. A new id
    // is stored with version 1, whatever `expected_version` and the record's own version say.
    // An erased id is treated as a read that found nothing would see it: accepted only with
    // `expected_version` 0, and then stored with the version after the last it held, so that a
    // writer that read it before the erasure cannot bring that data back; any other expected
    // version is the conflict, with `actual` 0.
    // Over a stored record, the save is accepted only when `expected_version` equals the stored
    // version, and then stores the next version; otherwise it returns the conflict and changes
    // nothing (also when the stored version is the largest there is). The record is moved in;
    // a refused one is discarded. Should an allocation fail, nothing has changed.
    [[nodiscard]] SERVICE_EXPORT std::expected<std::int64_t, VersionConflict> save_recipient(
        sync::MergedRecipient recipient, std::int64_t expected_version);

    // Replaces whatever list was stored under `recipient_id` by `notes`, which it moves in. The
    // id need not name a stored recipient. Should an allocation fail, nothing has changed.
    SERVICE_EXPORT void save_conflict_notes(std::string_view recipient_id,
                                            std::vector<sync::ConflictNote> notes);

    // Stores the merge's recipient as save_recipient does and, only if it is accepted, its notes
    // in place of the stored ones, as one step: a refusal changes nothing, notes included, and
    // should an allocation fail, nothing has changed either. Moves the merge in.
    [[nodiscard]] SERVICE_EXPORT std::expected<std::int64_t, VersionConflict> save_merge(
        sync::MergeResult result, std::int64_t expected_version);

    // Removes the recipient stored under exactly `recipient_id`, its notes, the orders that name
    // it and the shipments of order ids that no remaining order carries. True when anything was
    // removed. Copies made before keep what they held. When the id has orders this costs the
    // size of all orders and shipments, which are laid out anew without them. An erased
    // recipient's last version is kept (see save_recipient). Should an allocation fail, nothing
    // has changed.
    SERVICE_EXPORT bool erase_recipient(std::string_view recipient_id);

    // Returns a deep copy of the recipient stored under exactly `recipient_id` (byte for byte)
    // with its orders and active shipments, or nothing when no recipient has that id. Holds no
    // conflict notes. Costs the size of the copy, whatever else the repository holds.
    [[nodiscard]] SERVICE_EXPORT std::optional<StoredRecipient> find_recipient(
        std::string_view recipient_id) const;

    // find_recipient for each of `recipient_ids`, in the order given: an id given twice is
    // answered twice, an unknown one as nothing. Empty for an empty span.
    [[nodiscard]] SERVICE_EXPORT std::vector<std::optional<StoredRecipient>> find_recipients(
        std::span<const std::string_view> recipient_ids) const;

    // Returns a deep copy of the notes last saved under exactly `recipient_id`, or nothing when
    // none were.
    [[nodiscard]] SERVICE_EXPORT std::optional<std::vector<sync::ConflictNote>> find_conflict_notes(
        std::string_view recipient_id) const;

    RecipientRepository(const RecipientRepository&) = default;
    RecipientRepository(RecipientRepository&&) noexcept = default;
    RecipientRepository& operator=(const RecipientRepository&) = default;
    // Takes over `other`'s contents; moving a repository onto itself keeps it as it was.
    SERVICE_EXPORT RecipientRepository& operator=(RecipientRepository&& other) noexcept;
    ~RecipientRepository() = default;

    // Equal when both hold the same recipients (versions included), notes, orders and shipments.
    SERVICE_EXPORT bool operator==(const RecipientRepository& other) const;

private:
    // Hashes keys and views alike, so lookups by view build no key.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept {
            return std::hash<std::string_view>{}(key);
        }
    };
    template <typename Value>
    using Map = std::unordered_map<std::string, Value, KeyHash, std::equal_to<>>;

    // What a lookup of one recipient returns besides the record: its orders and the active
    // shipments of those orders, each once and in the order given.
    struct Joined {
        std::vector<const StoredOrder*> orders;
        std::vector<const StoredShipment*> shipments;
    };

    // The orders and shipments given on construction, with their join worked out once per
    // recipient. Nothing changes it afterwards, so copies of a repository share one, and the
    // three parts can never disagree, whatever is moved or assigned.
    struct Catalogue {
        std::vector<StoredOrder> orders;
        std::vector<StoredShipment> shipments;
        Map<Joined> joined;
    };

    // Lays out `orders` and `shipments` with their join; null when both are empty.
    static std::shared_ptr<const Catalogue> make_catalogue(std::vector<StoredOrder> orders,
                                                           std::vector<StoredShipment> shipments);
    // The join of `recipient_id` in the catalogue, sharing its ownership; null when it has none.
    [[nodiscard]] std::shared_ptr<const Joined> join_of(std::string_view recipient_id) const;
    // Copies of the catalogue's orders and shipments that stay when `recipient_id` is erased.
    [[nodiscard]] std::vector<StoredOrder> remaining_orders(std::string_view recipient_id) const;
    [[nodiscard]] std::vector<StoredShipment> remaining_shipments(
        std::string_view recipient_id) const;

    // A stored recipient beside its join, so that a lookup reaches both with one hash. The join
    // keeps its catalogue alive, so an entry is valid on its own.
    struct Entry {
        sync::MergedRecipient recipient;
        std::shared_ptr<const Joined> joined;  // null when the recipient has no orders
    };

    Map<Entry> recipients_;
    std::shared_ptr<const Catalogue> catalogue_;  // null when there are no orders or shipments
    Map<std::vector<sync::ConflictNote>> notes_;
    // The last version of each erased id. The ids themselves are kept: the repository holds its
    // recipients' data in the clear for as long as it lives anyway, and dies with the process.
    Map<std::int64_t> erased_;
};

}  // namespace service::db
