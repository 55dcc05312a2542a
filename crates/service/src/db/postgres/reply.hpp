// Reading the PostgreSQL store's replies: the rows of binary fields its statements return,
// turned into records, or refused when they are not what the statements promise. Private to the
// store. Plain functions on values: safe on any number of threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "../../sync/conflict_notes.hpp"
#include "../repository.hpp"
#include "codec.hpp"
#include "columns.hpp"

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

// A reply that does not have the shape its statement promises, or (`late`) that could not be
// read before the time given for it ran out.
struct Unreadable {
    bool late = false;
    bool operator==(const Unreadable&) const = default;
};

// The lookup's reply: no row, or one row of three columns. The recipient's whole row of its
// table, as a composite value; and the rows of its orders and of the active shipments of their
// order ids, each as an array (NULL for none) of composite values, each once, in the order added.
namespace find_reply {
inline constexpr std::size_t kRecipient = 0;
inline constexpr std::size_t kOrders = 1;
inline constexpr std::size_t kShipments = 2;
inline constexpr std::size_t kColumns = 3;
// The types of the tables' columns, in their order. A recipient's row begins with its id's
// digest; orders and shipments begin with the order they were added in.
inline constexpr auto kRecipientTypes = columns::oids(columns::kRecipients);
inline constexpr auto kOrderTypes = columns::oids(columns::kOrders);
inline constexpr auto kShipmentTypes = columns::oids(columns::kShipments);
}  // namespace find_reply

// The recipient with its orders and their shipments; nothing when the reply has no row. Refused
// unless the reply has that shape, every record has the fields and types of its table, and the
// orders and the shipments each come in strictly rising order added.
[[nodiscard]] std::expected<std::optional<StoredRecipient>, Unreadable> decode_find(
    const Rows& reply);
// The same, giving up (`late`) once the clock reaches `until`, so that reading a large reply
// never outlasts the call it belongs to.
[[nodiscard]] std::expected<std::optional<StoredRecipient>, Unreadable> decode_find(
    const Rows& reply, std::chrono::steady_clock::time_point until);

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
