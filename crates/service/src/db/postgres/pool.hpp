// The PostgreSQL store shared by a service's threads: PostgresRecipientPool serves the store's
// operations from any number of threads over a bounded number of sessions, opened when needed,
// reused, checked after sitting idle and replaced after a loss. Every member is safe to call
// from any thread at once; moving or destroying a pool is not, with calls on that same object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../../export.hpp"
#include "../../sync/conflict_notes.hpp"
#include "../../sync/records.hpp"
#include "../repository.hpp"
#include "error.hpp"
#include "repository.hpp"

namespace service::db {

struct PostgresPoolOptions {
    // The most sessions the pool keeps open on the server at once: at least 1.
    std::size_t max_connections = 16;
    // Each session's settings and each call's: its timeout bounds the whole call, the wait for a
    // free session included; on_call is told of every call the pool serves, once.
    PostgresOptions connection{};
    // A session that sat idle longer is asked for one round trip before a call gets it, and
    // replaced when that fails: a server restarted or failed over while it slept costs no call.
    std::chrono::milliseconds check_after_idle = std::chrono::seconds(1);
    // A session idle longer, or open longer, is closed instead of being handed out again, so
    // that connections follow a changed host list or server by themselves.
    std::chrono::milliseconds max_idle_time = std::chrono::minutes(10);
    std::chrono::milliseconds max_lifetime = std::chrono::hours(1);
};

// How a pool's sessions stand, as stats() saw them.
struct PostgresPoolStats {
    std::size_t open = 0;               // sessions open (in use, idle or being opened)
    std::size_t in_use = 0;             // lent to a call
    std::size_t idle = 0;               // waiting for one
    std::uint64_t opened = 0;           // sessions opened since the pool was made
    std::uint64_t waits = 0;            // calls that had to wait for a session
    std::chrono::nanoseconds waited{};  // the time those calls waited, together
};

// The store's operations shared by any number of threads over at most max_connections sessions.
// Each call has the same signature, results and guarantees as PostgresRecipientRepository's,
// within its timeout counted from the call's start: a call that finds every session in use
// waits for one and, when none frees in time, returns RetryLater "timed out after N ms waiting
// for a connection" without having sent anything. A session whose call lost its connection or
// timed out is closed, never handed out again. Movable, not copyable; a moved-from pool answers
// every call with Unavailable (remedy None). Destroying a pool closes its idle sessions at once
// and waits for none in use: calls still running on other threads finish on their sessions,
// which are then closed, and touch nothing that was freed (the pool's state lives until the
// last of them returns).
class PostgresRecipientPool {
public:
    // Checks the configuration once, by opening the first session (connect's checks: the
    // server, the tables, their version), so that a misconfigured pool fails at start, and
    // keeps that session. Errors as PostgresRecipientRepository::connect's; FixConfiguration for
    // max_connections 0 or a time out of range.
    [[nodiscard]] SERVICE_EXPORT static std::expected<PostgresRecipientPool, PostgresError> connect(
        std::string_view conninfo, PostgresPoolOptions options = {});

    SERVICE_EXPORT PostgresRecipientPool(PostgresRecipientPool&& other) noexcept;
    SERVICE_EXPORT PostgresRecipientPool& operator=(PostgresRecipientPool&& other) noexcept;
    PostgresRecipientPool(const PostgresRecipientPool&) = delete;
    PostgresRecipientPool& operator=(const PostgresRecipientPool&) = delete;
    SERVICE_EXPORT ~PostgresRecipientPool();

    // As PostgresRecipientRepository's operations of the same names.
    [[nodiscard]] SERVICE_EXPORT std::expected<std::int64_t, SaveError> save_recipient(
        sync::MergedRecipient recipient, std::int64_t expected_version) const;
    [[nodiscard]] SERVICE_EXPORT std::expected<std::int64_t, SaveError> save_merge(
        sync::MergeResult result, std::int64_t expected_version) const;
    [[nodiscard]] SERVICE_EXPORT std::expected<void, PostgresError> save_conflict_notes(
        std::string_view recipient_id, std::vector<sync::ConflictNote> notes) const;
    [[nodiscard]] SERVICE_EXPORT std::expected<std::optional<StoredRecipient>, PostgresError>
    find_recipient(std::string_view recipient_id) const;
    [[nodiscard]] SERVICE_EXPORT
        std::expected<std::vector<std::optional<StoredRecipient>>, PostgresError>
        find_recipients(std::span<const std::string_view> recipient_ids) const;
    [[nodiscard]] SERVICE_EXPORT
        std::expected<std::optional<std::vector<sync::ConflictNote>>, PostgresError>
        find_conflict_notes(std::string_view recipient_id) const;
    [[nodiscard]] SERVICE_EXPORT std::expected<void, PostgresError> add_orders(
        std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments) const;
    [[nodiscard]] SERVICE_EXPORT std::expected<bool, PostgresError> erase_recipient(
        std::string_view recipient_id) const;
    [[nodiscard]] SERVICE_EXPORT std::expected<void, PostgresError> ping() const;

    // The sessions as they stand now; all zero for a moved-from pool.
    [[nodiscard]] SERVICE_EXPORT PostgresPoolStats stats() const;

    struct State;  // shared with the calls in flight

private:
    explicit PostgresRecipientPool(std::shared_ptr<State> state) noexcept;

    template <typename Result, typename Call>
    Result serve(std::string_view operation, Call&& call) const;

    std::shared_ptr<State> state_;  // null once moved from
};

}  // namespace service::db
