// Reading the PostgreSQL store's replies: the rows of binary fields its statements return,
// turned into records, or refused when they are not what the statements promise. Private to the
// store. Plain functions on values: safe on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "../../sync/conflict_notes.hpp"
#include "../repository.hpp"
#include "codec.hpp"

namespace service::db::postgres {

// A reply as rows of binary fields, row after row; the views point into the result.
struct Rows {
    std::size_t columns = 0;
    std::vector<Field> fields;

    [[nodiscard]] std::size_t rows() const noexcept {
        return columns == 0 ? 0 : fields.size() / columns;
    }
    [[nodiscard]] Field at(std::size_t row, std::size_t column) const noexcept {
        return fields[row * columns + column];
    }
};

// A reply that does not have the shape its statement promises.
struct Unreadable {};

// The lookup's reply: one row per part, ordered by part and then by the order added. Every row
// has all columns; each part fills its own and leaves the others NULL.
namespace find_reply {
inline constexpr std::size_t kPart = 0;       // bigint: which part the row is
inline constexpr std::size_t kSeq = 1;        // bigint: the order added (0 for the recipient)
inline constexpr std::size_t kRecipient = 2;  // the 16 columns of the recipient, as stored
inline constexpr std::size_t kOrder = 18;     // the 6 fields of an order
inline constexpr std::size_t kShipment = 24;  // the 7 fields of a shipment
inline constexpr std::size_t kColumns = 31;
inline constexpr std::int64_t kRecipientPart = 0;
inline constexpr std::int64_t kOrderPart = 1;
inline constexpr std::int64_t kShipmentPart = 2;
}  // namespace find_reply

// The recipient with its orders and shipments, or nothing when the reply has no rows. Refused
// unless there is exactly one recipient row, first, followed by order rows and then shipment
// rows, each field of the type and nullness its column promises.
[[nodiscard]] std::expected<std::optional<StoredRecipient>, Unreadable> decode_find(
    const Rows& reply);

// The notes of one id from one row of five parallel arrays (the ids, fields, incoming and
// existing values and messages), or nothing when the reply has no rows. Refused unless the
// arrays are of one length.
[[nodiscard]] std::expected<std::optional<std::vector<sync::ConflictNote>>, Unreadable>
decode_notes(const Rows& reply);

// What a save returned: the version stored and whether it was this save's.
struct SaveOutcome {
    std::int64_t version = 0;
    bool accepted = false;

    bool operator==(const SaveOutcome&) const = default;
};
// The outcome of a save, or nothing when the save met neither its row nor a free id (it raced a
// concurrent first save and must run again).
[[nodiscard]] std::expected<std::optional<SaveOutcome>, Unreadable> decode_save(const Rows& reply);

// One bigint in one row.
[[nodiscard]] std::expected<std::int64_t, Unreadable> decode_count(const Rows& reply);

}  // namespace service::db::postgres
