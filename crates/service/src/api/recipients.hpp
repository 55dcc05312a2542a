// The read model of one recipient: the snapshot a caller is served, built from a repository
// lookup. Only reads the repository: any number of snapshots may be taken from one repository
// at once while nothing writes to it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../db/repository.hpp"
#include "../error.hpp"
#include "../export.hpp"

namespace service::api {

// The one entry of `RecipientSnapshot::order_entries`.
struct SnapshotEntry {
    std::string entry_text_1{};
    std::string entry_text_2{};
    std::optional<std::string> entry_text_3{};

    bool operator==(const SnapshotEntry&) const = default;
};

// One recipient as served to callers. Owns all its data; no later change of the repository
// reaches it. The selected order is the first order with an `order_text_1`, else the first
// order.
struct RecipientSnapshot {
    std::string recipient_id{};
    std::string display_name{};
    std::optional<std::string> discord_username{};
    std::optional<std::string> attr_1{};
    std::optional<std::string> shopify_customer_id{};
    std::optional<std::string> shopify_order_id{};
    std::optional<std::string> spare_text_1{};
    std::optional<std::string> order_text_1{};
    std::optional<std::string> spare_text_2{};
    std::vector<SnapshotEntry> order_entries{};
    std::vector<std::string> shipment_texts{};
    bool stale = false;
    bool discrepancy_warning = false;
    std::optional<std::string> discrepancy_message{};
    bool incomplete = false;
    std::uint64_t order_count = 0;
    std::uint64_t shipment_count = 0;
    std::vector<std::string> missing_fields{};
    std::vector<std::string> all_shipment_texts{};
    std::optional<std::string> selected_order_id{};
    std::vector<std::string> selected_order_shipment_texts{};
    std::optional<std::string> selected_order_text_1{};

    bool operator==(const RecipientSnapshot&) const = default;
};

// Looks `recipient_id` up exactly as given (one `find_recipient`) and returns its snapshot, or
// `NotFound` with the message "recipient <id> not found" when no recipient has that id. The
// discrepancy is passed on as stored, never recomputed; `stale` and `incomplete` are worked out
// from the stored missing fields. The snapshot takes the looked-up copy's texts and lists over
// and copies only what it holds twice.
[[nodiscard]] SERVICE_EXPORT std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    const db::RecipientRepository& repository, std::string_view recipient_id);

// The snapshot of what a store's `find_recipient(recipient_id)` returned, for any store: `found`
// is consumed, its texts and lists taken over, and an absent one is `NotFound` as above.
[[nodiscard]] SERVICE_EXPORT std::expected<RecipientSnapshot, ServiceError> snapshot_of(
    std::string_view recipient_id, std::optional<db::StoredRecipient> found);

}  // namespace service::api
