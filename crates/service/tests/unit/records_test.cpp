#include <gtest/gtest.h>

#include <string>

#include "api/recipients.hpp"
#include "db/repository.hpp"
#include "support/scenarios.hpp"
#include "sync/records.hpp"

namespace {

using namespace service::sync;

TEST(RecordDefaults, AreFalseAbsentAndZero) {
    EXPECT_EQ(Discrepancy{}, (Discrepancy{.warning = false, .message = std::nullopt}));
    EXPECT_EQ(ManualOverrides{}.discord_username, std::nullopt);
    EXPECT_EQ(MergedRecipient{}.version, 0);
    EXPECT_FALSE(service::db::StoredShipment{}.active) << "a shipment is active only when said so";
    EXPECT_FALSE((service::db::StoredShipment{.shipment_id = "s", .order_id = "o"}.active));
    EXPECT_EQ(service::db::StoredOrder{}.order_value, 0);
    EXPECT_EQ(service::api::RecipientSnapshot{},
              (service::api::RecipientSnapshot{.stale = false,
                                               .discrepancy_warning = false,
                                               .incomplete = false,
                                               .order_count = 0,
                                               .shipment_count = 0}));
}

TEST(OptionalText, PresentEmptyIsNotAbsent) {
    const std::optional<std::string> empty = "";
    EXPECT_NE(empty, std::nullopt);
    EXPECT_NE(ManualOverrides{.discord_username = ""}, ManualOverrides{});
}

// A record full of texts past the short-string buffer, so that storage really is separate.
MergedRecipient long_record() {
    const std::string pad(40, 'x');
    return {
        .recipient_id = "id" + pad,
        .github_id = "gh" + pad,
        .shopify_customer_id = "c" + pad,
        .shopify_order_id = "o" + pad,
        .discord_username = "d" + pad,
        .attr_1 = "a1" + pad,
        .missing_fields = {"m1" + pad, "m2" + pad},
        .discrepancy = {.warning = true, .message = "w" + pad},
        .manual_overrides = {.discord_username = "mo" + pad},
        .version = 3,
        .attr_5 = "a5" + pad,
        .attr_7 = "a7" + pad,
        .attr_8 = "a8" + pad,
        .list_1 = {"l1a" + pad, "l1b" + pad},
        .list_2 = {"l2" + pad},
    };
}

TEST(MergedRecipientCopy, IsEqualAndSharesNoStorage) {
    const MergedRecipient source = long_record();
    MergedRecipient copy = source;
    EXPECT_EQ(copy, source);
    EXPECT_NE(copy.recipient_id.data(), source.recipient_id.data());
    EXPECT_NE(copy.missing_fields.data(), source.missing_fields.data());
    EXPECT_NE(copy.list_1[1].data(), source.list_1[1].data());
    EXPECT_NE(copy.manual_overrides.discord_username->data(),
              source.manual_overrides.discord_username->data());

    copy.list_1[0].front() = '!';
    copy.discrepancy.message->front() = '!';
    EXPECT_EQ(source, long_record()) << "changing the copy reached the source";
}

TEST(MergedRecipientCopy, KeepsListOrder) {
    const MergedRecipient copy = long_record();
    EXPECT_EQ(copy.list_1, long_record().list_1);
    EXPECT_LT(copy.list_1[0], copy.list_1[1]);
}

TEST(MergeInputCopy, IsDeepThroughTheStoredRecord) {
    MergeInput input = scenarios::override_input();
    const MergeInput copy = input;
    input.existing->manual_overrides.discord_username = "changed";
    EXPECT_EQ(copy.existing->manual_overrides.discord_username, "override");
}

}  // namespace
