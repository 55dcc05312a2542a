// The error the service hands to its callers, and its Debug rendering for reports. A plain
// value: no shared state.
#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "export.hpp"

namespace service {

// One of three kinds of failure, each with a message meant for people.
class ServiceError {
public:
    enum class Kind { NotFound, Conflict, Unavailable };

    // Takes the message over.
    ServiceError(Kind kind, std::string message) noexcept
        : kind_(kind), message_(std::move(message)) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    bool operator==(const ServiceError&) const = default;

private:
    Kind kind_;
    std::string message_;
};

// Unicode's bidirectional controls, the characters with the Bidi_Control property (PropList.txt):
// each can reorder how a terminal or viewer shows the text around it, so the Debug rendering
// escapes every one of them.
inline constexpr std::array<char32_t, 12> kBidiControls = {
    0x061C,                                  // ARABIC LETTER MARK
    0x200E, 0x200F,                          // LEFT-TO-RIGHT and RIGHT-TO-LEFT MARK
    0x202A, 0x202B, 0x202C, 0x202D, 0x202E,  // embeddings, pop and overrides
    0x2066, 0x2067, 0x2068, 0x2069,          // isolates and their pop
};

// Returns the kind's name, exactly "NotFound", "Conflict" or "Unavailable".
[[nodiscard]] SERVICE_EXPORT std::string_view kind_name(ServiceError::Kind kind) noexcept;

// Returns the Debug rendering `Kind("message")`. The message is quoted with `\\`, `\"`, `\t`,
// `\r` and `\n` escaped; so that untrusted text can neither drive a terminal nor forge log lines,
// every other control character, U+2028, U+2029 and each bidirectional control is written as
// `\u{hex}` (its code point in lower-case hex), and each byte that is not part of well-formed
// UTF-8 as `\x{hex}`. Every other character, non-ASCII ones included, stands as it is, and the
// original bytes can always be read back.
[[nodiscard]] SERVICE_EXPORT std::string debug_string(const ServiceError& error);

// Writes `debug_string(error)`.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out, const ServiceError& error);

}  // namespace service
