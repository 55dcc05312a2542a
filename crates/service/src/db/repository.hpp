// The in-memory recipient store: merged recipients under a version counter with an optimistic
// check on write, the conflict notes of each recipient's last merge, and the orders and
// shipments that a lookup joins to a recipient. Takes no locks: saves need exclusive access,
// lookups only shared access, and whoever shares a repository between threads provides both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../sync/conflict_notes.hpp"
#include "../sync/records.hpp"

namespace service::db {

// One order of a recipient; shipments refer to it by `order_id`.
struct StoredOrder {
    std::string order_id;
    std::string recipient_id;
    std::optional<std::string> order_text_1;
    std::optional<std::string> order_text_2;
    std::vector<std::string> order_list;
    std::int64_t order_value = 0;

    bool operator==(const StoredOrder&) const = default;
};

// One shipment of an order. Only active shipments are joined to a recipient.
struct StoredShipment {
    std::string shipment_id;
    std::string order_id;
    std::string shipment_text;
    std::optional<std::string> shipment_text_1;
    std::optional<std::string> shipment_text_2;
    bool active = false;
    std::int64_t shipment_value = 0;

    bool operator==(const StoredShipment&) const = default;
};

// What a lookup returns: a deep copy of the stored record with the recipient's own orders and
// the active shipments of those orders, each once, in the order the repository was given them.
struct StoredRecipient {
    sync::MergedRecipient recipient;
    std::vector<StoredOrder> orders;
    std::vector<StoredShipment> shipments;

    bool operator==(const StoredRecipient&) const = default;
};

// Why a save was refused: the version the caller expected and the one stored.
struct VersionConflict {
    std::int64_t expected = 0;
    std::int64_t actual = 0;

    bool operator==(const VersionConflict&) const = default;
};

// Merged recipients by id, the notes of each one's last merge, and the fixed orders and
// shipments that a lookup joins to a recipient. Movable and copyable; a copy is deep.
class RecipientRepository {
public:
    // An empty repository with no orders or shipments.
    RecipientRepository() = default;

    // A repository holding these orders and shipments, which never change afterwards. Lookups
    // visit them in the order given, so every result is deterministic.
    RecipientRepository(std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments);

    // Stores `recipient` under its `recipient_id` and returns the version now stored. A new id
    // is stored with version 1, whatever `expected_version` and the record's own version say.
    // Over a stored record, the save is accepted only when `expected_version` equals the stored
    // version, and then stores the next version; otherwise it returns the conflict and changes
    // nothing (also when the stored version is the largest there is). The record is moved in;
    // a refused one is discarded. Should an allocation fail, nothing has changed.
    [[nodiscard]] std::expected<std::int64_t, VersionConflict> save_recipient(
        sync::MergedRecipient recipient, std::int64_t expected_version);

    // Replaces whatever list was stored under `recipient_id` by `notes`, which it moves in. The
    // id need not name a stored recipient. Should an allocation fail, nothing has changed.
    void save_conflict_notes(std::string_view recipient_id, std::vector<sync::ConflictNote> notes);

    // Returns a deep copy of the recipient stored under exactly `recipient_id` (byte for byte)
    // with its orders and active shipments, or nothing when no recipient has that id. Holds no
    // conflict notes. Costs the size of the copy, whatever else the repository holds.
    [[nodiscard]] std::optional<StoredRecipient> find_recipient(
        std::string_view recipient_id) const;

    // Returns a deep copy of the notes last saved under exactly `recipient_id`, or nothing when
    // none were.
    [[nodiscard]] std::optional<std::vector<sync::ConflictNote>> find_conflict_notes(
        std::string_view recipient_id) const;

    bool operator==(const RecipientRepository&) const = default;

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

    // Positions in `orders_` and `shipments_` of what a lookup of one recipient returns, in
    // ascending order, computed once on construction.
    struct Joined {
        std::vector<std::size_t> orders;
        std::vector<std::size_t> shipments;

        bool operator==(const Joined&) const = default;
    };

    Map<sync::MergedRecipient> recipients_;
    std::vector<StoredOrder> orders_;
    std::vector<StoredShipment> shipments_;
    Map<std::vector<sync::ConflictNote>> notes_;
    Map<Joined> joined_;
};

}  // namespace service::db
