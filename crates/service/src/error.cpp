/*
 * Turns a service error into one line of printable text. The stream operator goes through
 * `debug_string`, which puts the kind's name around the quoted message. The quoting loop decodes
 * one code point at a time from the front of the remaining text, writes it plain or escaped, and
 * drops exactly the bytes it used. A byte that does not decode is escaped alone, so the loop moves
 * forward on every input.
 */
#include "error.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>

namespace service {

namespace {

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// Decodes the well-formed UTF-8 sequence at the start of `bytes` (which is not empty), or
// returns nothing when its first byte does not start one. Overlong forms, surrogates and values
// past U+10FFFF are not well formed.
std::optional<CodePoint> decode_utf8(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80) {
        return CodePoint{.value = lead, .length = 1};
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2. A stray
    // continuation byte (0x80 to 0xBF) falls through to the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte's range depends on the lead: after 0xE0 a byte below 0xA0 would be
        // overlong, and after 0xED one above 0x9F would give a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 a byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) {
        return std::nullopt;
    }
    // The mask keeps the lead's payload bits. For E2 82 AC the length is 3 and the mask 0x0F, so
    // the value runs 0x2, 0x82, 0x20AC.
    char32_t value = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if (next < low || next > high) {
            return std::nullopt;
        }
        // The narrowed range holds for the second byte only; later bytes take the full
        // continuation range.
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3Fu);
    }
    return CodePoint{.value = value, .length = length};
}

// Characters that could move a terminal's cursor, end a log line or reorder displayed text.
bool must_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           std::ranges::find(kBidiControls, c) != kBidiControls.end();
}

void append_hex_escape(std::string& out, char kind, std::uint32_t value) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    // Eight digits hold any 32-bit value. They are collected lowest first and written backwards,
    // and zero still yields one digit.
    char digits[8];
    std::size_t count = 0;
    do {
        digits[count++] = kDigits[value & 0xFu];
        value >>= 4;
    } while (value != 0);
    out.push_back('\\');
    out.push_back(kind);
    out.push_back('{');
    while (count > 0) {
        out.push_back(digits[--count]);
    }
    out.push_back('}');
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        const std::optional<CodePoint> decoded = decode_utf8(text);
        if (!decoded) {
            append_hex_escape(out, 'x', static_cast<unsigned char>(text.front()));
            // Dropping one byte, not a presumed length, keeps valid text after a broken sequence:
            // E2 41 becomes `\x{e2}A`.
            text.remove_prefix(1);
            continue;
        }
        switch (decoded->value) {
            case U'\\': out.append("\\\\"); break;
            case U'"': out.append("\\\""); break;
            case U'\t': out.append("\\t"); break;
            case U'\r': out.append("\\r"); break;
            case U'\n': out.append("\\n"); break;
            default:
                if (must_escape(decoded->value)) {
                    append_hex_escape(out, 'u', decoded->value);
                } else {
                    out.append(text.substr(0, decoded->length));
                }
        }
        text.remove_prefix(decoded->length);
    }
    out.push_back('"');
}

}  // namespace

std::string_view kind_name(ServiceError::Kind kind) noexcept {
    switch (kind) {
        case ServiceError::Kind::NotFound: return "NotFound";
        case ServiceError::Kind::Conflict: return "Conflict";
        case ServiceError::Kind::Unavailable: return "Unavailable";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Unknown";
}

std::string debug_string(const ServiceError& error) {
    const std::string_view name = kind_name(error.kind());
    std::string out;
    // The 4 covers two parentheses and two quotes. Escapes can make the text longer, and the
    // string then grows.
    out.reserve(name.size() + error.message().size() + 4);
    out.append(name);
    out.push_back('(');
    append_quoted(out, error.message());
    out.push_back(')');
    return out;
}

std::ostream& operator<<(std::ostream& out, const ServiceError& error) {
    return out << debug_string(error);
}

}  // namespace service
