/*
 * Checks when service::sync::build_conflict_notes reports a difference between an incoming and an
 * existing value, and what the note then holds. A table of value pairs drives two parameterized
 * tests, one for the exact result and one for symmetry under swapping. Plain tests then cover the
 * message text, the accepted argument types, ownership of the texts and repeatability. The size of
 * a result is asserted before its first note is read, in nearly every test, so that a wrong
 * decision fails cleanly instead of indexing an empty vector.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/label_name.hpp"
#include "sync/conflict_notes.hpp"

namespace {

using service::sync::build_conflict_notes;
using service::sync::ConflictNote;

// An absent value and an empty one are different inputs: nullopt against "" makes no note, while
// "" against "x" does. Rows with an embedded NUL need the sv suffix, since a view built from a
// plain literal ends at the first NUL and "a\0b" would shrink to "a".
struct NoteCase {
    const char* label;
    std::optional<std::string_view> incoming;
    std::optional<std::string_view> existing;
    bool makes_note;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NoteCase. Failure reports then show the label in place of the parameter's contents.
void PrintTo(const NoteCase& c, std::ostream* out) {
    *out << c.label;
}

using namespace std::string_view_literals;

// Embedded NUL bytes and non-ASCII text are compared as bytes like any other text.
const NoteCase kNoteCases[] = {
    {"both absent", std::nullopt, std::nullopt, false},
    {"only incoming", "x", std::nullopt, false},
    {"only existing", std::nullopt, "x", false},
    {"empty incoming against absent", "", std::nullopt, false},
    {"absent incoming against empty", std::nullopt, "", false},
    {"identical", "override", "override", false},
    {"both empty", "", "", false},
    {"empty against text", "", "x", true},
    {"text against empty", "x", "", true},
    {"letter case", "Octo", "octo", true},
    {"trailing blank", "octo ", "octo", true},
    {"differ after a NUL", "a\0b"sv, "a\0c"sv, true},
    {"same bytes with a NUL", "a\0b"sv, "a\0b"sv, false},
    {"prefix up to a NUL", "a"sv, "a\0"sv, true},
    {"NFC against NFD", "\xC3\xA9", "e\xCC\x81", true},
    {"same non-ASCII", "\xE2\x9C\x93", "\xE2\x9C\x93", false},
};

class BuildConflictNotes : public testing::TestWithParam<NoteCase> {};

TEST_P(BuildConflictNotes, MakesANoteOnlyWhenBothArePresentAndDiffer) {
    const NoteCase& c = GetParam();
    const std::vector<ConflictNote> notes =
        build_conflict_notes("octocat", c.incoming, c.existing, "discord_username");
    if (!c.makes_note) {
        EXPECT_TRUE(notes.empty());
        EXPECT_EQ(notes.capacity(), 0u) << "an empty result reserves nothing";
        return;
    }
    ASSERT_EQ(notes.size(), 1u);
    // Capacity is pinned as well as size, so building the note through a larger reservation fails
    // here even though the contents would be equal.
    EXPECT_EQ(notes.capacity(), 1u) << "a note comes in a list of capacity one";
    // Compares the whole note, so a swap of the incoming and existing values is caught too. Both
    // optionals may be dereferenced because the rows that expect a note have both values present.
    EXPECT_EQ(notes[0], (ConflictNote{
                            .recipient_id = "octocat",
                            .field = "discord_username",
                            .incoming_value = std::string(*c.incoming),
                            .existing_value = std::string(*c.existing),
                            .message = "field discord_username differs between providers",
                        }));
}

// Leaves the expected outcome of the row aside and compares two calls with each other. The two
// values must trade places in the note, while the message, which names neither of them, stays the
// same.
TEST_P(BuildConflictNotes, DecidesTheSameWithTheValuesSwapped) {
    const NoteCase& c = GetParam();
    const auto forward = build_conflict_notes("r", c.incoming, c.existing, "f");
    const auto swapped = build_conflict_notes("r", c.existing, c.incoming, "f");
    ASSERT_EQ(forward.size(), swapped.size());
    if (!forward.empty()) {
        EXPECT_EQ(forward[0].incoming_value, swapped[0].existing_value);
        EXPECT_EQ(forward[0].existing_value, swapped[0].incoming_value);
        EXPECT_EQ(forward[0].message, swapped[0].message);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, BuildConflictNotes, testing::ValuesIn(kNoteCases),
                         support::LabelName{});

// The field is put into the message unchanged: an empty one leaves two spaces in a row, and
// quotes, backslashes and newlines are not escaped.
TEST(BuildConflictNotesMessage, IsDerivedFromTheFieldAlone) {
    struct Case {
        std::string_view field;
        std::string_view message;
    };
    const Case cases[] = {
        {"discord_username", "field discord_username differs between providers"},
        {"", "field  differs between providers"},
        {"a \"quoted\" \\ field\n", "field a \"quoted\" \\ field\n differs between providers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const auto notes = build_conflict_notes("someone", "a", "b", c.field);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].field, c.field);
        EXPECT_EQ(notes[0].message, c.message);
    }
    // The length adds up as 5 for "field", 16 for the field name, 25 for "differs between
    // providers" and 2 for the spaces around the name, which is 48.
    EXPECT_EQ(build_conflict_notes("x", "a", "b", "discord_username")[0].message.size(), 48u);
}

// Much of this test is that the calls compile: callers may pass optional owned strings, nullopt,
// literals or temporary strings without converting them first.
TEST(BuildConflictNotesArguments, AcceptOwnedOptionalTextsNulloptAndLiterals) {
    const std::optional<std::string> incoming = "upstream";
    const std::optional<std::string> existing = "override";
    EXPECT_EQ(build_conflict_notes("octocat", incoming, existing, "discord_username").size(), 1u);
    EXPECT_TRUE(build_conflict_notes("octocat", std::nullopt, existing, "f").empty());
    EXPECT_EQ(build_conflict_notes(std::string("octocat"), "a", "b", std::string("f")).size(), 1u);
}

TEST(BuildConflictNotesOwnership, NoteKeepsItsTextsWhenTheCallersChangeOrGo) {
    // Longer than the short-string buffer, so that a kept view would dangle into freed memory.
    const std::string pad(32, '.');
    auto id = std::make_unique<std::string>("id" + pad);
    auto incoming = std::make_unique<std::string>("in" + pad);
    auto existing = std::make_unique<std::string>("ex" + pad);
    auto field = std::make_unique<std::string>("field" + pad);
    const auto notes = build_conflict_notes(*id, *incoming, *existing, *field);
    // Overwrites the characters in place, as the length does not change, before the strings are
    // freed. A note that merely viewed the id or the field would then show '#' rather than bytes
    // that happen to survive the release.
    id->assign(id->size(), '#');
    field->assign(field->size(), '#');
    id.reset();
    incoming.reset();
    existing.reset();
    field.reset();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], (ConflictNote{
                            .recipient_id = "id" + pad,
                            .field = "field" + pad,
                            .incoming_value = "in" + pad,
                            .existing_value = "ex" + pad,
                            .message = "field field" + pad + " differs between providers",
                        }));
}

TEST(BuildConflictNotesRepeat, SameArgumentsGiveEqualNotes) {
    EXPECT_EQ(build_conflict_notes("r", "a", "b", "f"), build_conflict_notes("r", "a", "b", "f"));
}

}  // namespace
