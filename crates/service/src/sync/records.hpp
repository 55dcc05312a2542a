// The records that the merge takes and returns: three provider records, the stored merged
// record and the merge's input and result. Plain aggregates that own their data; a copy is a
// deep copy. No shared state: each value belongs to whoever holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conflict_notes.hpp"

namespace service::sync {

// What the GitHub side says about one recipient. `github_login` becomes the recipient's key.
struct GithubIdentity {
    std::string github_id{};
    std::optional<std::string> discord_username{};
    std::optional<std::string> attr_1{};
    std::optional<std::string> attr_2{};
    std::optional<std::string> attr_3{};
    std::string github_login{};
    std::optional<std::string> attr_4{};
    std::optional<std::string> attr_5{};
    std::optional<std::string> attr_6{};
    std::optional<std::string> attr_7{};
    std::optional<std::string> attr_8{};
    std::vector<std::string> list_1{};
    std::vector<std::string> list_2{};

    bool operator==(const GithubIdentity&) const = default;
};

// What the Shopify customer side says. Only `customer_id` and `missing_fields` are merged;
// a non-empty `missing_fields` marks the merged record as incomplete.
struct ShopifyCustomer {
    std::string github_login{};
    std::string github_id{};
    std::optional<std::string> customer_id{};
    std::vector<std::string> missing_fields{};

    bool operator==(const ShopifyCustomer&) const = default;
};

// What the Shopify shipment side says. Only `order_id` is merged.
struct ShopifyShipment {
    std::optional<std::string> order_id{};
    std::optional<std::string> fulfillment_status{};
    std::optional<std::string> tracking_status{};

    bool operator==(const ShopifyShipment&) const = default;
};

// The merged record's verdict on its own consistency. A merge sets `message` exactly when it
// sets `warning`.
struct Discrepancy {
    bool warning = false;
    std::optional<std::string> message{};

    bool operator==(const Discrepancy&) const = default;
};

// Values set by hand that win over provider data. A present empty text still overrides.
struct ManualOverrides {
    std::optional<std::string> discord_username{};

    bool operator==(const ManualOverrides&) const = default;
};

// One recipient after the merge: the unit the repository stores, keyed by `recipient_id`.
// `version` is the stored revision, set by the repository on save.
struct MergedRecipient {
    std::string recipient_id{};
    std::optional<std::string> github_id{};
    std::optional<std::string> shopify_customer_id{};
    std::optional<std::string> shopify_order_id{};
    std::optional<std::string> discord_username{};
    std::optional<std::string> attr_1{};
    std::vector<std::string> missing_fields{};
    Discrepancy discrepancy{};
    ManualOverrides manual_overrides{};
    std::int64_t version = 0;
    std::optional<std::string> attr_5{};
    std::optional<std::string> attr_7{};
    std::optional<std::string> attr_8{};
    std::vector<std::string> list_1{};
    std::vector<std::string> list_2{};

    bool operator==(const MergedRecipient&) const = default;
};

// Everything one merge consumes. `existing` is the stored record, absent on a first merge.
struct MergeInput {
    GithubIdentity github{};
    ShopifyCustomer shopify_customer{};
    ShopifyShipment shopify_shipment{};
    std::optional<MergedRecipient> existing{};

    bool operator==(const MergeInput&) const = default;
};

// What a merge returns: the new record and this merge's notes, the builder's first.
struct MergeResult {
    MergedRecipient recipient{};
    std::vector<ConflictNote> conflict_notes{};

    bool operator==(const MergeResult&) const = default;
};

}  // namespace service::sync
