/*
 * Pins down what a default-constructed sync, db or api record holds, and that copying a MergeInput
 * copies the stored record inside it.
 */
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
    // Members left out of a designated initializer keep their defaults, so a shipment built
    // without .active stays inactive.
    EXPECT_FALSE((service::db::StoredShipment{.shipment_id = "s", .order_id = "o"}.active));
    EXPECT_EQ(service::db::StoredOrder{}.order_value, 0);
    EXPECT_EQ(service::api::RecipientSnapshot{},
              (service::api::RecipientSnapshot{.stale = false,
                                               .discrepancy_warning = false,
                                               .incomplete = false,
                                               .order_count = 0,
                                               .shipment_count = 0}));
}

TEST(MergeInputCopy, IsDeepThroughTheStoredRecord) {
    MergeInput input = scenarios::override_input();
    // The copy is taken before the write below; if both inputs shared one stored record, "changed"
    // would show up in the copy as well.
    const MergeInput copy = input;
    input.existing->manual_overrides.discord_username = "changed";
    EXPECT_EQ(copy.existing->manual_overrides.discord_username, "override");
}

}  // namespace
