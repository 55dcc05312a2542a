/*
 * Checks how debug_string renders a ServiceError: the kind's name, then the message in quotes with
 * certain characters escaped. A table gives exact renderings for chosen messages, while the later
 * tests walk the bidirectional controls and the edges of well-formed UTF-8. Those build their
 * input with support::utf8 or from raw bytes, strip the wrapper with quoted, and form the expected
 * escapes with hex.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "error.hpp"
#include "support/label_name.hpp"
#include "support/utf8.hpp"

namespace {

using service::debug_string;
using service::ServiceError;
using support::utf8;
using namespace std::string_literals;

TEST(DebugString, NamesEachKind) {
    EXPECT_EQ(debug_string({ServiceError::Kind::NotFound, "m"}), R"(NotFound("m"))");
    EXPECT_EQ(debug_string({ServiceError::Kind::Conflict, "m"}), R"(Conflict("m"))");
    EXPECT_EQ(debug_string({ServiceError::Kind::Unavailable, ""}), R"(Unavailable(""))");
}

// The message contains quotes, so a stream operator that wrote it raw would differ from
// debug_string. suite::holds_value streams errors the same way, so its failure text depends on
// this.
TEST(DebugString, StreamsTheSameText) {
    const ServiceError error(ServiceError::Kind::NotFound, "recipient \"x\" not found");
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), debug_string(error));
}

// The message is an owned string so that the row with a NUL keeps all three of its bytes. The
// rendered text is the complete output, with the kind and the outer quotes.
struct QuoteCase {
    const char* label;
    std::string message;
    std::string rendered;
};
void PrintTo(const QuoteCase& c, std::ostream* out) {
    *out << c.label;
}

const QuoteCase kQuoteCases[] = {
    {"plain", "recipient octocat not found", R"(NotFound("recipient octocat not found"))"},
    {"quote and backslash", R"(a"b\c)", R"(NotFound("a\"b\\c"))"},
    {"tab return newline", "a\tb\rc\nd", R"(NotFound("a\tb\rc\nd"))"},
    {"printable non-ASCII stays", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\x99",
     "NotFound(\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\x99\")"},
    {"NUL", "a\0b"s, R"(NotFound("a\u{0}b"))"},
    {"escape and bell", "\x1B[2J\x07", R"(NotFound("\u{1b}[2J\u{7}"))"},
    {"delete", "\x7F", R"(NotFound("\u{7f}"))"},
    {"C1 controls", "\xC2\x80\xC2\x9B\xC2\x9F", R"(NotFound("\u{80}\u{9b}\u{9f}"))"},
    {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9",
     R"(NotFound("\u{2028}\u{2029}"))"},
    {"bidirectional controls",
     "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9",
     R"(NotFound("\u{200e}\u{200f}\u{202a}\u{202e}\u{2066}\u{2069}"))"},
    {"neighbours of bidi controls stay", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xAA",
     "NotFound(\"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xAA\")"},
    {"stray bytes", "\xFF\x80\xFE", R"(NotFound("\x{ff}\x{80}\x{fe}"))"},
    {"truncated sequence", "a\xE2\x9C", R"(NotFound("a\x{e2}\x{9c}"))"},
    {"overlong slash", "\xC0\xAF", R"(NotFound("\x{c0}\x{af}"))"},
    {"overlong three bytes", "\xE0\x80\xAF", R"(NotFound("\x{e0}\x{80}\x{af}"))"},
    {"surrogate", "\xED\xA0\x80", R"(NotFound("\x{ed}\x{a0}\x{80}"))"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", R"(NotFound("\x{f4}\x{90}\x{80}\x{80}"))"},
    {"largest code point stays", "\xF4\x8F\xBF\xBF", "NotFound(\"\xF4\x8F\xBF\xBF\")"},
    {"escape-like text is itself escaped", R"(\u{1b})", R"(NotFound("\\u{1b}"))"},
};

class DebugStringQuoting : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugStringQuoting, EscapesWhatCouldDriveATerminalOrForgeALine) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(debug_string({ServiceError::Kind::NotFound, c.message}), c.rendered);
}

INSTANTIATE_TEST_SUITE_P(Messages, DebugStringQuoting, testing::ValuesIn(kQuoteCases),
                         support::LabelName{});

// Lower-case digits without prefix or padding, as the escapes use them: 0x1B gives "1b" and 0
// gives "0". The integer parameter matters, because a character type would not be streamed as a
// number.
std::string hex(std::uint32_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Returns what stands between the outer quotes, still escaped. It drops the 10 characters of
// NotFound(" in front and the 2 of ") at the end: a rendering of 14 characters leaves 2.
std::string quoted(const std::string& message) {
    const std::string rendered = debug_string({ServiceError::Kind::NotFound, message});
    return rendered.substr(std::string_view(R"(NotFound(")").size(),
                           rendered.size() - std::string_view(R"(NotFound("")").size() - 1);
}

TEST(DebugString, EscapesEveryBidiControl) {
    for (const char32_t control : service::kBidiControls) {
        SCOPED_TRACE(hex(control));
        EXPECT_EQ(quoted("a" + utf8(control) + "b"), "a\\u{" + hex(control) + "}b");
    }
}

// Both ends of every row of the table of well-formed UTF-8 byte sequences: each decodes to one
// character, shown as itself or as its \u escape, never as stray bytes.
TEST(DebugString, DecodesBothEndsOfEveryWellFormedRow) {
    // The gap between 0xD7FF and 0xE000 is the surrogate range, which has no well-formed encoding;
    // the table of messages above covers it as stray bytes.
    const char32_t ends[][2] = {
        {0x00, 0x7F},         {0x80, 0x7FF},    {0x800, 0xFFF},     {0x1000, 0xCFFF},
        {0xD000, 0xD7FF},     {0xE000, 0xFFFF}, {0x10000, 0x3FFFF}, {0x40000, 0xFFFFF},
        {0x100000, 0x10FFFF}, {0xFEFF, 0xFF01},  // a byte order mark and a fullwidth form
    };
    for (const auto& row : ends) {
        for (const char32_t c : row) {
            SCOPED_TRACE(hex(c));
            const std::string rendered = quoted("<" + utf8(c) + ">");
            // Which of the two forms is right depends on the character, and this test accepts
            // both. A sequence taken for stray bytes would show \x{...} and match neither.
            const bool as_itself = rendered == "<" + utf8(c) + ">";
            const bool escaped = rendered == "<\\u{" + hex(c) + "}>";
            EXPECT_TRUE(as_itself || escaped) << rendered;
        }
    }
}

// One past each end of every row: the sequence is not well formed, so its first byte is shown
// as a stray byte.
TEST(DebugString, RejectsOnePastEachEndOfEveryRow) {
    const std::string sequences[] = {
        "\x80",
        "\xC1\xBF",
        "\xC2\x7F",
        "\xC2\xC0",
        "\xDF\xC0",
        "\xE0\x9F\xBF",
        "\xE0\xC0\x80",
        "\xE0\xA0\x7F",
        "\xE1\x7F\x80",
        "\xEC\xC0\x80",
        "\xED\x7F\x80",
        "\xED\xA0\x80",
        "\xEE\x7F\x80",
        "\xEF\xC0\x80",
        "\xEF\xBF\xC0",
        "\xF0\x8F\xBF\xBF",
        "\xF0\x80\x80\x80",
        "\xF0\xC0\x80\x80",
        "\xF1\x7F\x80\x80",
        "\xF3\xC0\x80\x80",
        "\xF4\x90\x80\x80",
        "\xF4\x8F\xBF\xC0",
        "\xF5\x80\x80\x80",
        "\xFF",
    };
    for (const std::string& sequence : sequences) {
        // The cast keeps the byte from being sign-extended where char is signed; 0x80 would
        // otherwise become ffffff80.
        const std::string lead = hex(static_cast<unsigned char>(sequence.front()));
        SCOPED_TRACE(lead);
        // Only the start is compared, as the bytes after the lead may be rendered in another way:
        // in C2 7F the second byte is a valid character by itself.
        EXPECT_TRUE(quoted(sequence).starts_with("\\x{" + lead + "}")) << quoted(sequence);
    }
}

}  // namespace
