// Random orders, shipments and a stored record: the lookup and the snapshot against a
// restatement that scans everything the plain way.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "service.hpp"

namespace {

using namespace service;

// The list must not be empty, or size() - 1 would wrap around. The upper bound is inclusive, so
// each choice can be drawn.
std::string pick(FuzzedDataProvider& data, std::initializer_list<const char*> choices) {
    const auto at = data.ConsumeIntegralInRange<std::size_t>(0, choices.size() - 1);
    return *(choices.begin() + at);
}

// The lookup as a scan: own orders in order, then each active shipment of any of them, once.
db::StoredRecipient model_find(const sync::MergedRecipient& recipient,
                               const std::vector<db::StoredOrder>& orders,
                               const std::vector<db::StoredShipment>& shipments) {
    db::StoredRecipient found{.recipient = recipient};
    std::vector<std::string> wanted;
    for (const db::StoredOrder& order : orders) {
        if (order.recipient_id == recipient.recipient_id) {
            found.orders.push_back(order);
            // The same order id can be added twice. That does no harm, because the shipment loop
            // only asks whether an id is present.
            wanted.push_back(order.order_id);
        }
    }
    for (const db::StoredShipment& shipment : shipments) {
        if (shipment.active && std::ranges::find(wanted, shipment.order_id) != wanted.end()) {
            found.shipments.push_back(shipment);
        }
    }
    return found;
}

api::RecipientSnapshot model_snapshot(const db::StoredRecipient& found) {
    const sync::MergedRecipient& r = found.recipient;
    api::RecipientSnapshot s;
    s.recipient_id = r.recipient_id;
    // Only an absent username falls back to the id; one that is present but empty is kept as the
    // display name.
    s.display_name = r.discord_username.value_or(r.recipient_id);
    s.discord_username = r.discord_username;
    s.attr_1 = r.attr_1;
    s.shopify_customer_id = r.shopify_customer_id;
    s.shopify_order_id = r.shopify_order_id;
    const db::StoredOrder* selected = nullptr;
    for (const db::StoredOrder& order : found.orders) {
        // Presence decides, not content: an order with an empty text is still selected ahead of
        // later ones.
        if (order.order_text_1) {
            selected = &order;
            break;
        }
    }
    // With no text on any order, the first one stands in, so that its shipments can still be
    // listed.
    if (selected == nullptr && !found.orders.empty()) {
        selected = &found.orders.front();
    }
    if (selected != nullptr) {
        s.order_text_1 = selected->order_text_1;
        s.selected_order_text_1 = selected->order_text_1;
        // The id is given only if the order has a text. If A has none and B has one, B is selected
        // and named; if neither has, A supplies the shipment texts but the id stays unset.
        if (selected->order_text_1) {
            s.selected_order_id = selected->order_id;
        }
        for (const db::StoredShipment& shipment : found.shipments) {
            // Matching goes by id, so when two orders share the id "A", the shipments of both are
            // listed.
            if (shipment.order_id == selected->order_id) {
                s.selected_order_shipment_texts.push_back(shipment.shipment_text);
            }
        }
    }
    // This search is independent of the selection above: the first order with a second text gives
    // the single entry, even if another order was selected.
    for (const db::StoredOrder& order : found.orders) {
        if (order.order_text_2) {
            s.order_entries.push_back({"", *order.order_text_2, std::nullopt});
            break;
        }
    }
    for (const db::StoredShipment& shipment : found.shipments) {
        s.shipment_texts.push_back(shipment.shipment_text);
    }
    s.all_shipment_texts = s.shipment_texts;
    // Only the exact text "stale" counts. Such a record is also incomplete, as its list of missing
    // fields is then not empty.
    s.stale = std::ranges::count(r.missing_fields, std::string("stale")) > 0;
    s.discrepancy_warning = r.discrepancy.warning;
    s.discrepancy_message = r.discrepancy.message;
    s.incomplete = !r.missing_fields.empty();
    s.order_count = found.orders.size();
    s.shipment_count = found.shipments.size();
    s.missing_fields = r.missing_fields;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    std::vector<db::StoredOrder> orders(data.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (db::StoredOrder& order : orders) {
        // Three ids for up to six orders make repeats likely, within one recipient and across
        // several. A shipment of "A" then belongs to each recipient with an order of that id.
        order.order_id = pick(data, {"A", "B", "C"});
        order.recipient_id = pick(data, {"octocat", "Octocat", "other"});
        order.order_text_1 = fuzz::optional_text(data);
        order.order_text_2 = fuzz::optional_text(data);
        order.order_list = fuzz::texts(data);
        order.order_value = data.ConsumeIntegral<std::int64_t>();
    }
    std::vector<db::StoredShipment> shipments(data.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (db::StoredShipment& shipment : shipments) {
        shipment.shipment_id = fuzz::text(data);
        // No order is ever given the id "Z", so these shipments must not turn up in any result.
        shipment.order_id = pick(data, {"A", "B", "C", "Z"});
        shipment.shipment_text = fuzz::text(data);
        shipment.shipment_text_1 = fuzz::optional_text(data);
        shipment.active = data.ConsumeBool();
        shipment.shipment_value = data.ConsumeIntegral<std::int64_t>();
    }
    sync::MergedRecipient recipient{
        .recipient_id = pick(data, {"octocat", "Octocat", "other"}),
        .shopify_customer_id = fuzz::optional_text(data),
        .shopify_order_id = fuzz::optional_text(data),
        .discord_username = fuzz::optional_text(data),
        .attr_1 = fuzz::optional_text(data),
        .missing_fields = fuzz::texts(data),
        .discrepancy = {.warning = data.ConsumeBool(), .message = fuzz::optional_text(data)},
    };
    // "nobody" is never stored, while the other three may or may not match the recipient drawn
    // above.
    const std::string asked = pick(data, {"octocat", "Octocat", "other", "nobody"});

    // The repository takes over both vectors below, so the model needs copies made beforehand.
    const std::vector<db::StoredOrder> all_orders = orders;
    const std::vector<db::StoredShipment> all_shipments = shipments;
    db::RecipientRepository repository(std::move(orders), std::move(shipments));
    FUZZ_CHECK(repository.save_recipient(recipient, 0) == 1);
    // The repository numbers the first save 1; the local record has to follow, or the comparison
    // of whole records below would fail.
    recipient.version = 1;

    const auto found = repository.find_recipient(asked);
    const auto snapshot = api::recipient_snapshot(repository, asked);
    // Orders alone don't make a recipient: asking for "Octocat" when "octocat" was saved must
    // fail, even if orders name "Octocat".
    if (asked != recipient.recipient_id) {
        FUZZ_CHECK(!found);
        FUZZ_CHECK(!snapshot);
        FUZZ_CHECK(snapshot.error().kind() == service::ServiceError::Kind::NotFound);
        FUZZ_CHECK(snapshot.error().message() == "recipient " + asked + " not found");
        return 0;
    }
    const db::StoredRecipient expected = model_find(recipient, all_orders, all_shipments);
    // An empty result never equals a record, so this checks presence as well as contents,
    // including the order of both lists.
    FUZZ_CHECK(found == expected);
    // Presence has to be settled before the next line dereferences the snapshot.
    FUZZ_CHECK(snapshot.has_value());
    FUZZ_CHECK(*snapshot == model_snapshot(expected));
    return 0;
}
