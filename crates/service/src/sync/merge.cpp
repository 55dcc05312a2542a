/*
 * Folds the provider records and the stored record into one new record by taking the input apart
 * step by step. The stored and provider usernames are compared first, while both texts are still
 * in place. The warning is then decided from that result, and only afterwards does the override
 * step add its own note. Texts are moved out at their last use, so reordering the steps could read
 * emptied values.
 */
#include "sync/merge.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/conflict_notes.hpp"

namespace service::sync {

namespace {

// A present empty text stays a present empty view. The view is valid only while the optional it
// came from is alive and unchanged.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return std::string_view(*text);
}

}  // namespace

MergeResult merge_recipient(MergeInput input) {
    GithubIdentity& github = input.github;
    ManualOverrides overrides;
    // Points into `input.existing`, whose username is not moved below, so the view still holds
    // when the notes are built.
    std::optional<std::string_view> stored_discord;
    std::int64_t version = 0;
    if (input.existing) {
        overrides = std::move(input.existing->manual_overrides);
        stored_discord = view_of(input.existing->discord_username);
        version = input.existing->version;
    }

    std::vector<ConflictNote> notes =
        build_conflict_notes(github.github_login, view_of(github.discord_username), stored_discord,
                             kDiscordUsernameField);

    Discrepancy discrepancy;
    // Has to run before the override note joins `notes` and before `missing_fields` is moved into
    // the result.
    if (!notes.empty() || !input.shopify_customer.missing_fields.empty()) {
        discrepancy.warning = true;
        discrepancy.message = std::string(kDiscrepancyMessage);
    }

    // The override stays in `manual_overrides` and becomes the effective value, so it is the one
    // text that must exist twice. The provider value is then needed only by the note, which
    // takes it over.
    std::optional<std::string> discord;
    if (overrides.discord_username) {
        discord = overrides.discord_username;
        // Compares optionals, so an absent provider value also differs: override "a" with no
        // provider value gives a note with no incoming value.
        if (discord != github.discord_username) {
            notes.push_back(ConflictNote{
                .recipient_id = github.github_login,
                .field = std::string(kDiscordUsernameField),
                .incoming_value = std::move(github.discord_username),
                .existing_value = discord,
                .message = std::string(kManualOverrideMessage),
            });
        }
    } else {
        // Without an override the provider decides even when it has no value: a stored "a" is then
        // dropped, not kept.
        discord = std::move(github.discord_username);
    }

    // The login is moved only here because the notes above still had to copy it.
    return MergeResult{
        .recipient =
            MergedRecipient{
                .recipient_id = std::move(github.github_login),
                .github_id = std::move(github.github_id),
                .shopify_customer_id = std::move(input.shopify_customer.customer_id),
                .shopify_order_id = std::move(input.shopify_shipment.order_id),
                .discord_username = std::move(discord),
                .attr_1 = std::move(github.attr_1),
                .missing_fields = std::move(input.shopify_customer.missing_fields),
                .discrepancy = std::move(discrepancy),
                .manual_overrides = std::move(overrides),
                .version = version,
                .attr_5 = std::move(github.attr_5),
                .attr_7 = std::move(github.attr_7),
                .attr_8 = std::move(github.attr_8),
                .list_1 = std::move(github.list_1),
                .list_2 = std::move(github.list_2),
            },
        .conflict_notes = std::move(notes),
    };
}

}  // namespace service::sync
