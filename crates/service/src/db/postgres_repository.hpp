// The recipient store on a PostgreSQL server: the in-memory repository's contract, kept in
// tables that outlive the process and that any number of processes share. One object holds one
// connection and is used by one thread at a time; threads and processes each take their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "../error.hpp"
#include "../export.hpp"
#include "../sync/conflict_notes.hpp"
#include "../sync/records.hpp"
#include "repository.hpp"

namespace service::db {

// Why a save did not happen: refused by the version check, or the store could not be reached.
using SaveError = std::variant<VersionConflict, ServiceError>;

// Recipients, their notes, orders and shipments in four tables of the connection's schema (the
// first of its search_path). Every text is kept as bytes, exactly as given. The version check and
// the write of a save are one atomic step on the server, so concurrent savers never lose an
// update; what returned a version is durable. Errors are `Unavailable` with the reason (never
// the password), except a server's report of a deadlock or serialization failure, which is
// `Conflict`: the operation changed nothing and may simply be tried again. After any error the
// next call reconnects when the connection was lost. Movable, not copyable; a moved-from object
// answers every call with `Unavailable`.
class PostgresRecipientRepository {
public:
    // Connects with a libpq connection string (key=value or URI) and creates the store's tables
    // when they are missing (safe when several processes connect at once). Unavailable on
    // failure. A string that sets no connect_timeout gets 5 seconds.
    [[nodiscard]] SERVICE_EXPORT static std::expected<PostgresRecipientRepository, ServiceError>
    connect(std::string_view conninfo);

    SERVICE_EXPORT PostgresRecipientRepository(PostgresRecipientRepository&& other) noexcept;
    SERVICE_EXPORT PostgresRecipientRepository& operator=(
        PostgresRecipientRepository&& other) noexcept;
    PostgresRecipientRepository(const PostgresRecipientRepository&) = delete;
    PostgresRecipientRepository& operator=(const PostgresRecipientRepository&) = delete;
    SERVICE_EXPORT ~PostgresRecipientRepository();

    // As RecipientRepository::save_recipient, in one round trip: a new id is stored with version
    // 1; over a stored record only the matching expected version is accepted and stores the next
    // one; a refusal is the VersionConflict and changes nothing.
    [[nodiscard]] SERVICE_EXPORT std::expected<std::int64_t, SaveError> save_recipient(
        sync::MergedRecipient recipient, std::int64_t expected_version);

    // Replaces the notes stored under `recipient_id` by `notes`, all at once; the id need not
    // name a stored recipient.
    [[nodiscard]] SERVICE_EXPORT std::expected<void, ServiceError> save_conflict_notes(
        std::string_view recipient_id, std::vector<sync::ConflictNote> notes);

    // The recipient stored under exactly `recipient_id` with its orders and their active
    // shipments, each once in the order added, read in one round trip from one snapshot of the
    // tables; nothing when no recipient has that id.
    [[nodiscard]] SERVICE_EXPORT std::expected<std::optional<StoredRecipient>, ServiceError>
    find_recipient(std::string_view recipient_id);

    // The notes last saved under exactly `recipient_id`, or nothing when none were.
    [[nodiscard]] SERVICE_EXPORT
        std::expected<std::optional<std::vector<sync::ConflictNote>>, ServiceError>
        find_conflict_notes(std::string_view recipient_id);

    // Appends orders and shipments in one transaction; lookups visit all that were ever added, in
    // the order added (within a batch, and batch after batch on one connection).
    [[nodiscard]] SERVICE_EXPORT std::expected<void, ServiceError> add_orders(
        std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments);

    // How many times this object has waited on the server since it was made, connecting
    // included: a diagnostic for tests and benchmarks.
    [[nodiscard]] SERVICE_EXPORT std::uint64_t round_trips() const noexcept;

private:
    struct State;
    explicit PostgresRecipientRepository(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

}  // namespace service::db
