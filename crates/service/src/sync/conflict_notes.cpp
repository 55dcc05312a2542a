/*
 * Compares two candidate values for one field and, when they differ, builds the single note that
 * records the dispute, with its message assembled from fixed text around the field name.
 */
#include "sync/conflict_notes.hpp"

#include <string>

namespace service::sync {

namespace {

constexpr std::string_view kMessagePrefix = "field ";
constexpr std::string_view kMessageSuffix = " differs between providers";

std::string note_message(std::string_view field) {
    std::string message;
    // Reserving the exact length keeps the message to one allocation: for "discord_username" it is
    // 6 + 16 + 26 = 48 bytes.
    message.reserve(kMessagePrefix.size() + field.size() + kMessageSuffix.size());
    message.append(kMessagePrefix).append(field).append(kMessageSuffix);
    return message;
}

}  // namespace

std::vector<ConflictNote> build_conflict_notes(std::string_view recipient_id,
                                               std::optional<std::string_view> incoming_value,
                                               std::optional<std::string_view> existing_value,
                                               std::string_view field) {
    std::vector<ConflictNote> notes;
    // The presence tests must come first, since dereferencing an empty optional is undefined.
    if (!incoming_value || !existing_value || *incoming_value == *existing_value) {
        return notes;
    }
    notes.reserve(1);
    notes.push_back(ConflictNote{
        .recipient_id = std::string(recipient_id),
        .field = std::string(field),
        .incoming_value = std::string(*incoming_value),
        .existing_value = std::string(*existing_value),
        .message = note_message(field),
    });
    return notes;
}

}  // namespace service::sync
