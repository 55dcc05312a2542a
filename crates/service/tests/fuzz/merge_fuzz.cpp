// The builder and the merge against a plain restatement of their rules.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "service.hpp"

namespace {

using namespace service::sync;

// The view borrows from `text`, so the optional passed in must outlive it; the target passes named
// locals.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// A note exactly when both values are present and differ.
std::vector<ConflictNote> model_notes(const std::string& id,
                                      const std::optional<std::string>& incoming,
                                      const std::optional<std::string>& existing,
                                      const std::string& field) {
    // An absent value is no conflict, while an empty string is a value: "" against "a" gives a
    // note, nothing against "a" gives none.
    if (incoming.has_value() && existing.has_value() && *incoming != *existing) {
        return {{id, field, incoming, existing, "field " + field + " differs between providers"}};
    }
    return {};
}

MergeResult model_merge(const MergeInput& input) {
    const GithubIdentity& github = input.github;
    // With no stored record there are no overrides, no stored username to compare and a version of
    // 0.
    const ManualOverrides overrides =
        input.existing ? input.existing->manual_overrides : ManualOverrides{};
    const std::optional<std::string> stored =
        input.existing ? input.existing->discord_username : std::nullopt;
    std::vector<ConflictNote> notes =
        model_notes(github.github_login, github.discord_username, stored, "discord_username");
    // Settled before the override note is added, so an override alone raises no warning. With no
    // stored username, "a" from GitHub, an override of "A" and no missing fields, there is one
    // note and the warning stays false.
    const bool warning = !notes.empty() || !input.shopify_customer.missing_fields.empty();
    // A present override wins even when it is an empty string.
    const std::optional<std::string> discord =
        overrides.discord_username ? overrides.discord_username : github.discord_username;
    // True only when an override changed the outcome, including when GitHub gave no username. The
    // note can follow a difference note on the same field: stored "a", incoming "A" and override
    // "a" yield both, in this order.
    if (discord != github.discord_username) {
        notes.push_back({github.github_login, "discord_username", github.discord_username, discord,
                         "manual override preserved"});
    }
    MergedRecipient merged;
    merged.recipient_id = github.github_login;
    merged.github_id = github.github_id;
    merged.shopify_customer_id = input.shopify_customer.customer_id;
    merged.shopify_order_id = input.shopify_shipment.order_id;
    merged.discord_username = discord;
    merged.attr_1 = github.attr_1;
    merged.missing_fields = input.shopify_customer.missing_fields;
    merged.discrepancy.warning = warning;
    if (warning) {
        merged.discrepancy.message = "Recipient data differs across providers or is incomplete";
    }
    merged.manual_overrides = overrides;
    // The version is carried over as it was, not raised.
    merged.version = input.existing ? input.existing->version : 0;
    // attr_2 and attr_6 of the input are filled by the fuzzer but play no part in this model.
    merged.attr_5 = github.attr_5;
    merged.attr_7 = github.attr_7;
    merged.attr_8 = github.attr_8;
    merged.list_1 = github.list_1;
    merged.list_2 = github.list_2;
    return {merged, notes};
}

// Only the overrides, the username and the version of this record reach the model's result; the
// rest is noise that must not leak into the merge. attr_7, attr_8 and list_2 keep their defaults.
MergedRecipient stored_record(FuzzedDataProvider& data) {
    MergedRecipient stored;
    stored.recipient_id = fuzz::text(data);
    stored.github_id = fuzz::optional_text(data);
    stored.shopify_customer_id = fuzz::optional_text(data);
    stored.shopify_order_id = fuzz::optional_text(data);
    stored.discord_username = fuzz::optional_text(data);
    stored.attr_1 = fuzz::optional_text(data);
    stored.missing_fields = fuzz::texts(data);
    stored.discrepancy.warning = data.ConsumeBool();
    stored.discrepancy.message = fuzz::optional_text(data);
    stored.manual_overrides.discord_username = fuzz::optional_text(data);
    stored.version = data.ConsumeIntegral<std::int64_t>();
    stored.attr_5 = fuzz::optional_text(data);
    stored.list_1 = fuzz::texts(data);
    return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);

    const std::string id = fuzz::text(data);
    const std::optional<std::string> first = fuzz::optional_text(data);
    const std::optional<std::string> second = fuzz::optional_text(data);
    const std::string field = fuzz::text(data);
    const std::vector<ConflictNote> notes =
        build_conflict_notes(id, view(first), view(second), field);
    FUZZ_CHECK(notes == model_notes(id, first, second, field));
    // The vector must hold no spare room, so an empty result has to have capacity 0.
    FUZZ_CHECK(notes.capacity() == notes.size());

    MergeInput input;
    input.github.github_id = fuzz::text(data);
    input.github.discord_username = fuzz::optional_text(data);
    input.github.attr_1 = fuzz::optional_text(data);
    input.github.attr_2 = fuzz::optional_text(data);
    input.github.github_login = fuzz::text(data);
    input.github.attr_5 = fuzz::optional_text(data);
    input.github.attr_6 = fuzz::optional_text(data);
    input.github.attr_7 = fuzz::optional_text(data);
    input.github.attr_8 = fuzz::optional_text(data);
    input.github.list_1 = fuzz::texts(data);
    input.github.list_2 = fuzz::texts(data);
    input.shopify_customer.github_login = fuzz::text(data);
    input.shopify_customer.customer_id = fuzz::optional_text(data);
    input.shopify_customer.missing_fields = fuzz::texts(data);
    input.shopify_shipment.order_id = fuzz::optional_text(data);
    input.shopify_shipment.tracking_status = fuzz::optional_text(data);
    if (data.ConsumeBool()) {
        input.existing = stored_record(data);
    }

    // The model reads the input first, because the merge is handed it by move and may leave it
    // emptied.
    const MergeResult expected = model_merge(input);
    const MergeResult merged = merge_recipient(std::move(input));
    FUZZ_CHECK(merged.recipient == expected.recipient);
    FUZZ_CHECK(merged.conflict_notes == expected.conflict_notes);
    return 0;
}
