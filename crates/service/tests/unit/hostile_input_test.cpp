// Input nobody validates: every text is taken, stored and read back byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "service.hpp"
#include "support/label_name.hpp"

namespace {

using namespace service;
using namespace std::string_literals;

struct HostileText {
    const char* label;
    std::string text;
};
// GoogleTest prints a parameter through this overload, so a failing case shows its label instead
// of up to 16 MiB of text or raw control characters.
void PrintTo(const HostileText& c, std::ostream* out) {
    *out << c.label;
}

// The s suffix takes the length from the literal, so the first row holds six characters; read as a
// plain C string it would stop at the leading NUL and be empty. The 16 MiB row ends in a NUL and
// "end", so a cut at the NUL or at the round size loses a visible tail.
const HostileText kHostileTexts[] = {
    {"NUL bytes", "\0a\0\0b\0"s},
    {"only a NUL", "\0"s},
    {"malformed UTF-8", "\xFF\xFE\xC0\xAF\xED\xA0\x80\xE2\x9C"},
    {"control characters", "\x1B]0;title\x07\r\n\x7F"},
    {"16 MiB", std::string(std::size_t{16} << 20, 'x') + "\0end"s},
    {"empty", ""},
};

class HostileTexts : public testing::TestWithParam<HostileText> {};

TEST_P(HostileTexts, PassThroughMergeStorageAndSnapshotUnchanged) {
    const std::string& text = GetParam().text;
    sync::MergeInput input;
    input.github.github_login = text;
    input.github.github_id = text;
    input.github.discord_username = text;
    input.github.attr_1 = text;
    input.github.list_1 = {text};
    input.shopify_customer.customer_id = text;
    input.shopify_customer.missing_fields = {text};
    input.shopify_shipment.order_id = text;
    // Appending "!" makes the stored name differ from the incoming one in each row, even the empty
    // one ("!" against ""), which yields the builder's note. The override equals the incoming
    // text, so it adds no second note.
    input.existing = sync::MergedRecipient{.discord_username = text + "!",
                                           .manual_overrides = {.discord_username = text}};

    sync::MergeResult merged = sync::merge_recipient(std::move(input));
    EXPECT_EQ(merged.recipient.recipient_id, text);
    EXPECT_EQ(merged.recipient.discord_username, text);
    ASSERT_EQ(merged.conflict_notes.size(), 1u) << "only the builder's note: the override agrees";
    EXPECT_EQ(merged.conflict_notes[0].incoming_value, text);
    EXPECT_EQ(merged.conflict_notes[0].existing_value, text + "!");

    // Whole records are compared with EXPECT_TRUE: a failure must not print 16 MiB of text.
    db::RecipientRepository repository;
    // Copied before the save below moves the recipient away; the comparison with the loaded record
    // needs it intact.
    const sync::MergedRecipient saved = merged.recipient;
    ASSERT_EQ(repository.save_recipient(std::move(merged.recipient), 0), 1);
    repository.save_conflict_notes(text, merged.conflict_notes);

    const auto found = repository.find_recipient(text);
    ASSERT_TRUE(found);
    sync::MergedRecipient expected = saved;
    // The merge leaves the version at 0 because the stored record had none set; saving is what
    // stamps 1.
    expected.version = 1;
    EXPECT_TRUE(found->recipient == expected);
    EXPECT_TRUE(repository.find_conflict_notes(text) == merged.conflict_notes);

    const auto snapshot = api::recipient_snapshot(repository, text);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->recipient_id == text);
    EXPECT_TRUE(snapshot->display_name == text);
    EXPECT_TRUE(snapshot->shopify_order_id == text);
    EXPECT_TRUE(snapshot->missing_fields == std::vector<std::string>{text});
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileTexts, testing::ValuesIn(kHostileTexts),
                         support::LabelName{});

TEST(HostileIds, LookalikesAreDifferentRecipients) {
    // NFC and NFD spellings of "café", case, a trailing blank, and an embedded NUL.
    const std::string ids[] = {"caf\xC3\xA9",  "cafe\xCC\x81",   "Caf\xC3\xA9",
                               "caf\xC3\xA9 ", "caf\xC3\xA9\0"s, "caf"};
    db::RecipientRepository repository;
    // Saving with expected version 0 must return 1 for each id. If two spellings shared a key, the
    // second save would meet a record at version 1.
    for (const std::string& id : ids) {
        ASSERT_EQ(repository.save_recipient({.recipient_id = id, .attr_1 = id}, 0), 1);
    }
    for (const std::string& id : ids) {
        const auto found = repository.find_recipient(id);
        ASSERT_TRUE(found);
        // The record carries its own id as attr_1, so a lookup that lands on a lookalike's record
        // shows up here.
        EXPECT_EQ(found->recipient.attr_1, id);
        ASSERT_TRUE(api::recipient_snapshot(repository, id));
    }
    EXPECT_FALSE(repository.find_recipient("CAF\xC3\x89"));
}

TEST(HostileVersions, ExtremesAreOrdinaryExpectedVersions) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    db::RecipientRepository repository;
    // With no record stored, an expected version of kMin is no conflict, and the record's own kMax
    // is replaced by 1 rather than counted up.
    EXPECT_EQ(repository.save_recipient({.recipient_id = "r", .version = kMax}, kMin), 1);
    EXPECT_EQ(repository.save_recipient({.recipient_id = "r"}, kMax),
              std::unexpected(db::VersionConflict{.expected = kMax, .actual = 1}));
    EXPECT_EQ(repository.save_recipient({.recipient_id = "r"}, kMin),
              std::unexpected(db::VersionConflict{.expected = kMin, .actual = 1}));
    // Both refused saves left the version alone.
    EXPECT_EQ(repository.find_recipient("r")->recipient.version, 1);
}

}  // namespace
