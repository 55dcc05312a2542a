// One session of the PostgreSQL store with its server: opening a connection with the store's
// settings, pinning it to the schema that holds the tables, preparing the store's statements,
// reconnecting after a loss, running a read once more when its connection died under it,
// counting round trips, and turning a failure into the PostgresError a caller gets. Private to
// the store. A Session is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "connection.hpp"
#include "error.hpp"
#include "repository.hpp"

namespace service::db::postgres {

// The refusal, naming `what` and the setting `name`, of a timeout outside 1 ms to INT_MAX ms
// (FixConfiguration); nothing for one inside.
[[nodiscard]] std::optional<PostgresError> out_of_range(std::string_view what,
                                                        std::string_view name,
                                                        std::chrono::milliseconds timeout);

class Session {
public:
    // A session for `conninfo` whose every call is bounded by `options.timeout`, named by its
    // application_name and reporting to its on_call, which prepares `statements` (kept by
    // reference: static storage) on each connection. Opens nothing yet. Fails, naming `what`,
    // when the string cannot be used or the timeout is outside 1 ms to INT_MAX ms
    // (FixConfiguration).
    [[nodiscard]] static std::expected<Session, PostgresError> make(
        std::string_view what, std::string_view conninfo, const PostgresOptions& options,
        std::span<const Statement> statements);

    // The deadline of a call that starts now: the one lent with the session, or else one
    // timeout from now, a call's whole budget.
    [[nodiscard]] Deadline deadline() const {
        return lent_deadline_ ? *lent_deadline_ : Deadline::after(timeout_);
    }

    // Gives the calls made until the next lend the deadline `deadline` (nothing: their own), as
    // a pool does for a call that waited for this session.
    void lend(std::optional<Deadline> deadline) noexcept { lent_deadline_ = deadline; }

    // Whether a connection is open and not known to have failed: what a pool may hand out again.
    [[nodiscard]] bool connected() const noexcept { return connection_ && !connection_->broken(); }

    // The hook told of each call made on this session; may be empty.
    [[nodiscard]] const std::function<void(const PostgresCall&)>& on_call() const noexcept {
        return on_call_;
    }
    void set_on_call(std::function<void(const PostgresCall&)> on_call) noexcept {
        on_call_ = std::move(on_call);
    }

    // Opens a connection with the store's session settings; the search_path is left as the
    // connection string has it.
    [[nodiscard]] std::expected<Connection, Failure> open(Deadline deadline);

    // Prepares the store's statements on `connection`.
    [[nodiscard]] std::expected<void, Failure> prepare(Connection& connection,
                                                       Deadline deadline) const;

    // Takes over `connection`, pinned to `schema` (where the tables were found: every reconnect
    // goes there) and prepared.
    void adopt(Connection connection, std::string schema);

    // The connection, opened anew when there is none or the old one was lost. A reconnect goes
    // to the schema found first and creates nothing.
    [[nodiscard]] std::expected<Connection*, Failure> ready(Deadline deadline);

    // Closes the connection; the next call opens a new one.
    void drop() noexcept;

    // Runs a prepared statement. A read whose connection turned out to be lost while it ran is
    // run once more on a new one, within the same deadline, and the first failure is the one
    // reported; a write is not run again, since it may have taken effect.
    [[nodiscard]] std::expected<Result, Failure> execute(const Statement& statement,
                                                         std::span<const Field> parameters,
                                                         bool read, Deadline deadline);

    // Runs `calls` as one transaction in one round trip (Connection::transaction). A write: not
    // run again when its connection is lost.
    [[nodiscard]] std::expected<std::vector<Result>, Failure> transaction(
        std::span<const Connection::Call> calls, Deadline deadline);

    // How many times this session has waited on the server, connecting included.
    [[nodiscard]] std::uint64_t round_trips() const noexcept;

    // What the last connection opened found of the server's standbys, when acknowledged saves
    // would not survive a promotion: streaming standbys, none of them synchronous.
    [[nodiscard]] const std::optional<std::string>& failover_risk() const noexcept {
        return failover_risk_;
    }

private:
    Session(Settings settings, std::chrono::milliseconds timeout,
            std::span<const Statement> statements);

    Settings settings_;
    Canceller canceller_;  // shared by every connection the session opens
    std::chrono::milliseconds timeout_;
    std::span<const Statement> statements_;
    std::string schema_;
    std::optional<Connection> connection_;
    std::uint64_t round_trips_ = 0;  // those of connections since dropped
    std::optional<std::string> failover_risk_;
    std::optional<Deadline> lent_deadline_;
    std::function<void(const PostgresCall&)> on_call_;
};

// Tells `hook` (when set) of a finished call of `operation` that began at `start`, made
// `round_trips` round trips and returned `result`. What the hook throws is dropped, so that a
// metrics or logging fault never turns a call's result into another.
template <typename T, typename E>
void report(const std::function<void(const PostgresCall&)>& hook, std::string_view operation,
            Clock::time_point start, std::uint64_t round_trips,
            const std::expected<T, E>& result) noexcept {
    if (!hook) {
        return;
    }
    const PostgresError* error = nullptr;
    bool conflict = false;
    if (!result) {
        if constexpr (std::is_same_v<E, SaveError>) {
            error = std::get_if<PostgresError>(&result.error());
            conflict = error == nullptr;
        } else {
            error = &result.error();
        }
    }
    try {
        hook(PostgresCall{.operation = operation,
                          .duration = Clock::now() - start,
                          .error = error,
                          .version_conflict = conflict,
                          .round_trips = round_trips});
    } catch (...) {  // NOLINT(bugprone-empty-catch): dropped by design, as documented
    }
}

// The error for a failure, naming the operation `what`. `effect` says what a write would have
// done ("the recipient may have been stored"); it is added, and the outcome marked unknown, when
// the request had left and the connection was lost or the deadline passed.
[[nodiscard]] PostgresError error_of(std::string_view what, const Failure& failure,
                                     std::string_view effect = {});

// A reply the store could not read, and a call on a moved-from object.
[[nodiscard]] PostgresError unreadable(std::string_view what);
[[nodiscard]] PostgresError moved_from(std::string_view what);

}  // namespace service::db::postgres
