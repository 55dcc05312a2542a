// Conflict notes: the record that says one field of one recipient has two differing values,
// and the builder that compares two candidate values. Everything here is a plain value or a
// pure function: safe to use from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../export.hpp"

namespace service::sync {

// One disputed field of one recipient. Owns all of its text.
struct ConflictNote {
    std::string recipient_id{};
    std::string field{};
    std::optional<std::string> incoming_value{};
    std::optional<std::string> existing_value{};
    std::string message{};

    bool operator==(const ConflictNote&) const = default;
};

// Returns one note when both values are present and differ byte for byte, and an empty list
// otherwise: an absent value on either side is never a conflict. Nothing is trimmed, folded or
// normalised. Copies every text it keeps; the note's message is "field <field> differs between
// providers". An empty result has reserved no storage; a note comes in a list of capacity one.
[[nodiscard]] SERVICE_EXPORT std::vector<ConflictNote> build_conflict_notes(
    std::string_view recipient_id, std::optional<std::string_view> incoming_value,
    std::optional<std::string_view> existing_value, std::string_view field);

}  // namespace service::sync
