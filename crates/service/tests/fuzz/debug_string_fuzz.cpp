// The Debug rendering of arbitrary messages: well-formed UTF-8, nothing that could drive a
// terminal or forge a line, and every original byte recoverable from the escapes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "service.hpp"
#include "support/utf8.hpp"

namespace {

using service::ServiceError;

// Decodes one UTF-8 sequence at the front of `text` the strict way: no overlong forms, no
// surrogates, nothing past U+10FFFF. Returns its length, 0 when ill-formed.
std::size_t well_formed_length(std::string_view text, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `text` must not be empty, since its first byte is read before any size check; the caller's
    // loop guarantees that.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // C0 and C1 could only start overlong forms of values below 0x80, and 80 to BF are
    // continuation bytes, so both ranges fall to the last branch and are refused.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    // Each continuation byte adds six bits: E2 80 A8 starts as 2, becomes 0x80, then 0x2028.
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) {
            return 0;
        }
        code_point = (code_point << 6) | (byte(i) & 0x3Fu);
    }
    // Indexed by length; entries 0 and 1 only fill the places of lengths that do not get here. E0
    // 80 80 decodes to 0, below 0x800, and is refused as overlong.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < smallest[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool forbidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           std::ranges::find(service::kBidiControls, c) != service::kBidiControls.end();
}

// Reads a quoted body back into bytes; nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view body) {
    std::string out;
    while (!body.empty()) {
        const char c = body.front();
        body.remove_prefix(1);
        if (c == '"') {
            return std::nullopt;  // a bare quote would end the literal early
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (body.empty()) {
            return std::nullopt;
        }
        const char kind = body.front();
        body.remove_prefix(1);
        switch (kind) {
            case '\\': out.push_back('\\'); continue;
            case '"': out.push_back('"'); continue;
            case 't': out.push_back('\t'); continue;
            case 'r': out.push_back('\r'); continue;
            case 'n': out.push_back('\n'); continue;
            case 'u':
            case 'x': break;
            default: return std::nullopt;
        }
        // The braces must hold at least one digit: `{}` puts `close` at 1, and an empty string
        // would make std::stoul throw.
        const std::size_t close = body.find('}');
        if (body.empty() || body.front() != '{' || close == std::string_view::npos || close < 2) {
            return std::nullopt;
        }
        const std::string digits(body.substr(1, close - 1));
        // std::stoul would also take blanks, a sign, an 0x prefix and capitals, so the digits are
        // first limited to a single spelling.
        if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return std::nullopt;
        }
        const unsigned long value = std::stoul(digits, nullptr, 16);
        body.remove_prefix(close + 1);
        if (kind == 'x') {
            // A \x escape is one raw byte, appended without encoding, so \x{e9} gives the single
            // byte E9. ASCII values are refused in this form.
            if (value < 0x80 || value > 0xFF) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(value));
        } else {
            if (!forbidden(static_cast<char32_t>(value)) || value == '\t' || value == '\r' ||
                value == '\n') {
                return std::nullopt;  // only what must be escaped is written this way
            }
            support::append_utf8(out, static_cast<char32_t>(value));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const auto kind =
        data.PickValueInArray({ServiceError::Kind::NotFound, ServiceError::Kind::Conflict,
                               ServiceError::Kind::Unavailable});
    const std::string message = data.ConsumeRemainingBytesAsString();
    const std::string rendered = service::debug_string(ServiceError(kind, message));

    std::string_view rest = rendered;
    while (!rest.empty()) {
        char32_t c = 0;
        const std::size_t length = well_formed_length(rest, c);
        // A length of 0 would also leave `rest` unchanged and the loop endless.
        FUZZ_CHECK(length != 0);
        FUZZ_CHECK(!forbidden(c));
        rest.remove_prefix(length);
    }

    const std::string prefix = std::string(service::kind_name(kind)) + "(\"";
    FUZZ_CHECK(rendered.starts_with(prefix));
    FUZZ_CHECK(rendered.ends_with("\")"));
    // The 2 stands for the closing quote and parenthesis, whose presence has just been checked.
    const std::string_view body =
        std::string_view(rendered).substr(prefix.size(), rendered.size() - prefix.size() - 2);
    // An empty optional never equals a string, so a malformed escape fails here just like a wrong
    // byte.
    FUZZ_CHECK(unescape(body) == message);
    return 0;
}
