/*
 * Runs merge_recipient on prepared inputs and compares the merged record and its conflict notes
 * with values written out by hand. Whole scenarios come first, then a table of Discord username
 * cases run through one parameterised test, then tests of field sources, unusual texts and string
 * storage. The table test and two of the later ones start from a scenario input and overwrite the
 * fields they are about, so their expectations also rest on that scenario's values, such as
 * "octocat". No repository is involved and the tests share nothing but constants, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/label_name.hpp"
#include "support/scenarios.hpp"
#include "sync/merge.hpp"

namespace {

using namespace service::sync;
using namespace std::string_literals;

const std::string kWarning = "Recipient data differs across providers or is incomplete";

TEST(MergeScenario, PrecedenceTakesEachFieldFromItsSource) {
    const MergeResult result = merge_recipient(scenarios::precedence_input());
    // Members left out of the expected record keep their defaults, so comparing whole records also
    // proves that the merge set nothing else.
    EXPECT_EQ(result.recipient, (MergedRecipient{
                                    .recipient_id = "octocat",
                                    .github_id = "gh-1",
                                    .shopify_customer_id = "shop-1",
                                    .shopify_order_id = "o1",
                                    .discord_username = "octo",
                                    .attr_1 = "1",
                                    .version = 0,
                                }));
    EXPECT_TRUE(result.conflict_notes.empty());
}

TEST(MergeScenario, ManualOverrideSurvivesAndLeavesTwoNotes) {
    const MergeResult result = merge_recipient(scenarios::override_input());
    EXPECT_EQ(result.recipient, (MergedRecipient{
                                    .recipient_id = "octocat",
                                    .github_id = "gh-1",
                                    .shopify_customer_id = "shop-1",
                                    .shopify_order_id = "o1",
                                    .discord_username = "override",
                                    .attr_1 = "1",
                                    .discrepancy = {.warning = true, .message = kWarning},
                                    .manual_overrides = {.discord_username = "override"},
                                    .version = 7,
                                }));
    // Comparing vectors fixes the order too: the note on differing providers comes before the one
    // on the kept override. The parameterised test below relies on the override note being last.
    const std::vector<ConflictNote> expected = {
        {.recipient_id = "octocat",
         .field = "discord_username",
         .incoming_value = "upstream",
         .existing_value = "override",
         .message = "field discord_username differs between providers"},
        {.recipient_id = "octocat",
         .field = "discord_username",
         .incoming_value = "upstream",
         .existing_value = "override",
         .message = "manual override preserved"},
    };
    EXPECT_EQ(result.conflict_notes, expected);
}

TEST(MergeScenario, MissingCustomerDataRaisesTheWarningAlone) {
    const MergeResult result = merge_recipient(scenarios::store_and_snapshot_input());
    EXPECT_EQ(result.recipient, (MergedRecipient{
                                    .recipient_id = "octocat",
                                    .github_id = "gh-1",
                                    .discord_username = "octo",
                                    .attr_1 = "1",
                                    .missing_fields = {"shopify_customer_id"},
                                    .discrepancy = {.warning = true, .message = kWarning},
                                }));
    // Missing data sets the warning without any note, so an empty note list does not mean there is
    // no discrepancy.
    EXPECT_TRUE(result.conflict_notes.empty());
    EXPECT_EQ(result.recipient.discrepancy.message->size(), 56u);
}

// The Discord username rules: provider value, stored value, manual override, missing fields.
struct DiscordCase {
    const char* label;
    std::optional<std::string> provider;
    // Tells a missing stored record from one without a username. When it is false, the test does
    // not put stored and manual into the input.
    bool has_existing;
    std::optional<std::string> stored;
    std::optional<std::string> manual;
    std::vector<std::string> missing;
    std::optional<std::string> expected_discord;
    std::vector<std::string> expected_messages;
    bool expected_warning;
};
// Makes GoogleTest name a failing case by its label instead of dumping the struct.
void PrintTo(const DiscordCase& c, std::ostream* out) {
    *out << c.label;
}

// Both note texts have to be defined above the table: strings at namespace scope are initialised
// in order of definition, and the rows copy them.
const std::string kBuilderNote = "field discord_username differs between providers";
const std::string kOverrideNote = "manual override preserved";

// An override wins whenever it is set, even as an empty text; otherwise these rows take the
// provider's value. The builder's note needs a stored and a provider value that differ: "old"
// against "new" gives it, an absent stored value does not. The override note appears when the
// override differs from the provider, and an absent provider counts as different. The warning
// follows the builder's note or missing fields; an override note alone does not raise it, as
// "octo", "octo", "manual" shows.
const DiscordCase kDiscordCases[] = {
    {"no existing", "octo", false, std::nullopt, std::nullopt, {}, "octo", {}, false},
    {"no existing, no provider value",
     std::nullopt,
     false,
     std::nullopt,
     std::nullopt,
     {},
     std::nullopt,
     {},
     false},
    {"stored equals provider", "octo", true, "octo", std::nullopt, {}, "octo", {}, false},
    {"stored differs, no override",
     "new",
     true,
     "old",
     std::nullopt,
     {},
     "new",
     {kBuilderNote},
     true},
    {"stored absent, no override", "new", true, std::nullopt, std::nullopt, {}, "new", {}, false},
    {"override equals provider", "same", true, "other", "same", {}, "same", {kBuilderNote}, true},
    {"override equals provider and stored", "same", true, "same", "same", {}, "same", {}, false},
    {"override with provider absent",
     std::nullopt,
     true,
     "kept",
     "kept",
     {},
     "kept",
     {kOverrideNote},
     false},
    {"stored equals provider, override differs",
     "octo",
     true,
     "octo",
     "manual",
     {},
     "manual",
     {kOverrideNote},
     false},
    {"stored equals provider, override differs, data missing",
     "octo",
     true,
     "octo",
     "manual",
     {"x"},
     "manual",
     {kOverrideNote},
     true},
    {"stored absent, override differs",
     "octo",
     true,
     std::nullopt,
     "manual",
     {},
     "manual",
     {kOverrideNote},
     false},
    {"empty override beats provider", "octo", true, "octo", "", {}, "", {kOverrideNote}, false},
    {"override against empty provider",
     "",
     true,
     "",
     "manual",
     {},
     "manual",
     {kOverrideNote},
     false},
    {"missing fields alone",
     "octo",
     false,
     std::nullopt,
     std::nullopt,
     {"a", "b"},
     "octo",
     {},
     true},
};

class MergeDiscordUsername : public testing::TestWithParam<DiscordCase> {};

TEST_P(MergeDiscordUsername, FollowsTheOverrideNoteAndWarningRules) {
    const DiscordCase& c = GetParam();
    MergeInput input = scenarios::precedence_input();
    input.github.discord_username = c.provider;
    input.shopify_customer.missing_fields = c.missing;
    if (c.has_existing) {
        input.existing = MergedRecipient{.recipient_id = "octocat",
                                         .discord_username = c.stored,
                                         .manual_overrides = {.discord_username = c.manual},
                                         .version = 4};
    }

    const MergeResult result = merge_recipient(std::move(input));

    EXPECT_EQ(result.recipient.discord_username, c.expected_discord);
    // The override is carried into the merged record, so that the next merge finds it again. Rows
    // without a stored record must leave manual unset, as nothing else in the row supplies one.
    EXPECT_EQ(result.recipient.manual_overrides.discord_username, c.manual);
    std::vector<std::string> messages;
    for (const ConflictNote& note : result.conflict_notes) {
        messages.push_back(note.message);
        EXPECT_EQ(note.recipient_id, "octocat");
        EXPECT_EQ(note.field, "discord_username");
        // For "override with provider absent" this is nullopt: the note records that nothing came
        // in, not an empty text.
        EXPECT_EQ(note.incoming_value, c.provider);
    }
    EXPECT_EQ(messages, c.expected_messages);
    // The existing value of an override note is the override, which is also the merged username.
    // The builder's note holds the stored value instead, so it is left out of this check.
    if (!result.conflict_notes.empty() && result.conflict_notes.back().message == kOverrideNote) {
        EXPECT_EQ(result.conflict_notes.back().existing_value, c.expected_discord);
    }
    EXPECT_EQ(result.recipient.discrepancy.warning, c.expected_warning);
    // The message is set exactly when the warning is; a warning without text or a text without
    // warning fails here.
    EXPECT_EQ(result.recipient.discrepancy.message,
              c.expected_warning ? std::optional(kWarning) : std::nullopt);
    EXPECT_EQ(result.recipient.missing_fields, c.missing);
    // The merge passes the stored version through, 4 staying 4, and does not count it up. A save
    // can then use it to detect another writer.
    EXPECT_EQ(result.recipient.version, c.has_existing ? 4 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rules, MergeDiscordUsername, testing::ValuesIn(kDiscordCases),
                         support::LabelName{});

TEST(MergeFieldSources, IgnoreEverythingElseOfTheStoredRecordAndUnusedInputs) {
    MergeInput input = scenarios::precedence_input();
    // Of attr_2 to attr_8, the expected record below names just attr_5, attr_7 and attr_8; the
    // other values must not turn up in it.
    input.github.attr_2 = "a2";
    input.github.attr_3 = "a3";
    input.github.attr_4 = "a4";
    input.github.attr_5 = "a5";
    input.github.attr_6 = "a6";
    input.github.attr_7 = "a7";
    input.github.attr_8 = "a8";
    // Deliberately out of alphabetical order, so a merge that sorted the list would be noticed.
    input.github.list_1 = {"b", "a"};
    input.github.list_2 = {"c"};
    input.shopify_customer.github_login = "someone-else";
    input.shopify_customer.github_id = "gh-other";
    // Both Shopify ids are absent while the stored record has "shop-1" and "o-old". The merged
    // record must show them absent, not fall back to the stored ones.
    input.shopify_customer.customer_id = std::nullopt;
    input.shopify_shipment.order_id = std::nullopt;
    // The stored values differ from the incoming ones except for the username, which equals the
    // provider's "octo" so that no note arises. Of this record, the version 9 is what has to come
    // through; the old warning and missing fields are dropped.
    input.existing = MergedRecipient{
        .recipient_id = "stored-id",
        .github_id = "gh-old",
        .shopify_customer_id = "shop-1",
        .shopify_order_id = "o-old",
        .discord_username = "octo",
        .attr_1 = "old",
        .missing_fields = {"old"},
        .discrepancy = {.warning = true, .message = "old"},
        .version = 9,
        .attr_5 = "old",
        .list_1 = {"old"},
    };

    const MergeResult result = merge_recipient(std::move(input));

    EXPECT_EQ(result.recipient, (MergedRecipient{
                                    .recipient_id = "octocat",
                                    .github_id = "gh-1",
                                    .shopify_customer_id = std::nullopt,
                                    .shopify_order_id = std::nullopt,
                                    .discord_username = "octo",
                                    .attr_1 = "1",
                                    .version = 9,
                                    .attr_5 = "a5",
                                    .attr_7 = "a7",
                                    .attr_8 = "a8",
                                    .list_1 = {"b", "a"},
                                    .list_2 = {"c"},
                                }));
    EXPECT_TRUE(result.conflict_notes.empty());
}

TEST(MergeFieldSources, AcceptEmptyTextsAndCarryBytesUnchanged) {
    // The s suffix keeps the text after the NUL, seven bytes in all. A hex escape swallows any hex
    // digits that follow, so the letter after \xFF must not be one of a to f.
    const std::string nul_text = "o\0c\xFFt\xC3\xA9"s;
    MergeInput input;
    input.github.github_login = "";
    input.github.github_id = nul_text;
    input.github.discord_username = nul_text;
    // An empty field name is still an entry: it is kept, in its place, and the non-empty list is
    // what raises the warning checked below.
    input.shopify_customer.missing_fields = {nul_text, ""};

    const MergeResult result = merge_recipient(std::move(input));

    EXPECT_EQ(result.recipient.recipient_id, "");
    EXPECT_EQ(result.recipient.github_id, nul_text);
    EXPECT_EQ(result.recipient.discord_username, nul_text);
    EXPECT_EQ(result.recipient.missing_fields, (std::vector<std::string>{nul_text, ""}));
    EXPECT_TRUE(result.recipient.discrepancy.warning);
}

TEST(MergeNotes, CopyTheKeyAndValuesAndNeverShareStorage) {
    // Forty characters exceed the small-string buffers of the common standard libraries, so the
    // texts live on the heap. Short ones would sit inside their own string objects and the address
    // checks below would prove nothing.
    const std::string login(40, 'l');
    MergeInput input = scenarios::override_input();
    input.github.github_login = login;
    // Three different letters make provider, stored value and override all differ, which brings
    // both notes and shows which value went where.
    input.github.discord_username = std::string(40, 'u');
    input.existing->discord_username = std::string(40, 'd');
    input.existing->manual_overrides.discord_username = std::string(40, 'm');

    const MergeResult result = merge_recipient(std::move(input));

    // Stops the test before index 1 is read from a shorter list.
    ASSERT_EQ(result.conflict_notes.size(), 2u);
    const ConflictNote& kept = result.conflict_notes[1];
    EXPECT_EQ(kept.recipient_id, login);
    EXPECT_EQ(kept.incoming_value, std::string(40, 'u'));
    EXPECT_EQ(kept.existing_value, std::string(40, 'm'));
    // Equal contents at different addresses: changing or destroying the record leaves the note's
    // text intact, and the reverse.
    EXPECT_NE(kept.existing_value->data(), result.recipient.discord_username->data());
    EXPECT_NE(kept.recipient_id.data(), result.recipient.recipient_id.data());
    EXPECT_NE(result.recipient.discord_username->data(),
              result.recipient.manual_overrides.discord_username->data());
}

}  // namespace
