// The merge: one recipient's provider records and stored record in, the new merged record and
// its conflict notes out. A pure function of its input: safe on any number of threads at once.
#pragma once

#include <string_view>

#include "../export.hpp"
#include "records.hpp"

namespace service::sync {

// The field the merge compares between the provider and the stored record.
inline constexpr std::string_view kDiscordUsernameField = "discord_username";
// The discrepancy message of a merged record whose warning is set.
inline constexpr std::string_view kDiscrepancyMessage =
    "Recipient data differs across providers or is incomplete";
// The message of the note the merge adds when a manual override beats the provider value.
inline constexpr std::string_view kManualOverrideMessage = "manual override preserved";

// Merges `input`, which it consumes: every kept text and list is moved out of it, and only what
// must exist twice is copied (the key and values inside notes, and a manual override that is
// both kept and in force). Each field has one fixed source: identity fields and lists from
// `github`, the customer id from `shopify_customer`, the order id from `shopify_shipment`, and
// only the manual overrides and version from `existing`. A manual override, even an empty one,
// beats the provider's Discord username and then adds a "manual override preserved" note when
// the two differ. The warning is set when the provider and stored Discord usernames conflict or
// the customer reports missing fields; the override note never sets it. Cannot fail, short of
// memory.
[[nodiscard]] SERVICE_EXPORT MergeResult merge_recipient(MergeInput input);

}  // namespace service::sync
