// The suite's three inputs as functions, for the unit tests, benchmarks and checks that want
// the same data without the suite's pinned layout. Each call builds fresh values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service.hpp"

namespace scenarios {

// A GitHub identity for "octocat" with `discord_username` "octo" and `attr_1` "1".
inline service::sync::GithubIdentity octocat_identity() {
    return {
        .github_id = "gh-1", .discord_username = "octo", .attr_1 = "1", .github_login = "octocat"};
}

// Consistent providers, first merge: nothing conflicts and nothing is missing.
inline service::sync::MergeInput precedence_input() {
    return {
        .github = octocat_identity(),
        .shopify_customer = {.github_login = "octocat",
                             .github_id = "gh-1",
                             .customer_id = "shop-1"},
        .shopify_shipment = {.order_id = "o1",
                             .fulfillment_status = "Shipped",
                             .tracking_status = "In Transit"},
        .existing = std::nullopt,
    };
}

// The record stored before the override scenario's merge: a manual override "override".
inline service::sync::MergedRecipient override_stored_record() {
    return {.recipient_id = "octocat",
            .github_id = "gh-old",
            .shopify_customer_id = "shop-1",
            .discord_username = "override",
            .attr_1 = "1",
            .manual_overrides = {.discord_username = "override"},
            .version = 7};
}

// The provider says "upstream" over a stored manual override "override".
inline service::sync::MergeInput override_input() {
    service::sync::GithubIdentity github = octocat_identity();
    github.discord_username = "upstream";
    return {
        .github = std::move(github),
        .shopify_customer = {.github_login = "octocat",
                             .github_id = "gh-1",
                             .customer_id = "shop-1"},
        .shopify_shipment = {.order_id = "o1",
                             .fulfillment_status = "Delivered",
                             .tracking_status = "Delivered"},
        .existing = override_stored_record(),
    };
}

// The customer side lacks its id and says so; the shipment is empty; first merge.
inline service::sync::MergeInput store_and_snapshot_input() {
    return {
        .github = octocat_identity(),
        .shopify_customer = {.github_login = "octocat",
                             .github_id = "gh-1",
                             .customer_id = std::nullopt,
                             .missing_fields = {"shopify_customer_id"}},
        .shopify_shipment = {},
        .existing = std::nullopt,
    };
}

// The override scenario with every text, keys and values alike, 40 bytes long: past the
// short-string buffer, so that each copy of a text costs an allocation.
inline service::sync::MergeInput override_input_with_long_texts() {
    const auto long_text = [](std::string_view stem) {
        std::string text(stem);
        text.resize(40, '.');
        return text;
    };
    service::sync::MergeInput input = override_input();
    input.github.github_id = long_text("gh-1");
    input.github.discord_username = long_text("upstream");
    input.github.attr_1 = long_text("1");
    input.github.github_login = long_text("octocat");
    input.shopify_customer.github_login = long_text("octocat");
    input.shopify_customer.github_id = long_text("gh-1");
    input.shopify_customer.customer_id = long_text("shop-1");
    input.shopify_shipment.order_id = long_text("o1");
    input.shopify_shipment.fulfillment_status = long_text("Delivered");
    input.shopify_shipment.tracking_status = long_text("Delivered");
    service::sync::MergedRecipient stored = override_stored_record();
    stored.recipient_id = long_text("octocat");
    stored.github_id = long_text("gh-old");
    stored.shopify_customer_id = long_text("shop-1");
    stored.discord_username = long_text("override");
    stored.attr_1 = long_text("1");
    stored.manual_overrides.discord_username = long_text("override");
    input.existing = std::move(stored);
    return input;
}

// `count` orders of other recipients ("recipient-<i>", order "order-<i>"), each with one active
// shipment: the bulk a store holds beside the recipient a test or benchmark looks up.
struct OrdersAndShipments {
    std::vector<service::db::StoredOrder> orders;
    std::vector<service::db::StoredShipment> shipments;
};
inline OrdersAndShipments other_recipients_orders(std::int64_t count) {
    OrdersAndShipments bulk;
    bulk.orders.reserve(static_cast<std::size_t>(count));
    bulk.shipments.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string id = std::to_string(i);
        bulk.orders.push_back({.order_id = "order-" + id, .recipient_id = "recipient-" + id});
        bulk.shipments.push_back({.shipment_id = "shipment-" + id,
                                  .order_id = "order-" + id,
                                  .shipment_text = "text",
                                  .active = true});
    }
    return bulk;
}

}  // namespace scenarios
