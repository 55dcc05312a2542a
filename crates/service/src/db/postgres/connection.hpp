// A small RAII layer over libpq for the PostgreSQL store: connection settings parsed once, one
// non-blocking connection whose every exchange ends by a deadline, and query results. Private to
// the store. A Connection is used by one thread at a time; Settings are plain values.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec.hpp"

namespace service::db::postgres {

using Clock = std::chrono::steady_clock;

// When a call must be over, and the budget it was given (for messages).
struct Deadline {
    Clock::time_point at;
    std::chrono::milliseconds budget;

    // A deadline `budget` from now.
    [[nodiscard]] static Deadline after(std::chrono::milliseconds budget) noexcept {
        return {.at = Clock::now() + budget, .budget = budget};
    }
    [[nodiscard]] bool passed() const noexcept { return Clock::now() >= at; }
};

// Why one exchange with the server failed.
struct Failure {
    enum class Cause {
        Server,    // the server answered with an error: `sqlstate` says which
        Lost,      // the connection failed or could not be made
        TimedOut,  // the deadline passed; what was in flight was cancelled
        Settings,  // the connection string is unusable
        Schema,    // the store's tables are missing or at another version
    };
    Cause cause = Cause::Lost;
    // What failed, for people: "server error 42501: permission denied for table t", libpq's
    // words for a lost connection, or "timed out after 250 ms". Never holds the password.
    std::string reason{};
    // The SQLSTATE the server sent: for Cause::Server, and for a session the server refused or
    // ended (Cause::Lost), when it said why.
    std::string sqlstate{};
    // Whether the request may have reached the server, so that a write may have taken effect.
    bool sent = false;
};

// A connection string taken apart, with the session settings the store adds to it.
class Settings {
public:
    // Parses a libpq connection string (key=value or URI). A string that cannot be parsed, or
    // whose URI is malformed in a way that would put part of a password into a host, port or
    // database name, is refused naming the key at fault and quoting no value.
    [[nodiscard]] static std::expected<Settings, Failure> parse(std::string_view conninfo);

    // Adds TCP keepalives and a TCP user timeout fitting `timeout`, for each the caller did not
    // set, so that the client side drops a dead peer on its own.
    void add_tcp_defaults(std::chrono::milliseconds timeout);

    // Names the sessions `name` in pg_stat_activity unless the string or PGAPPNAME names them.
    void add_application_name(std::string name) {
        add_default("fallback_application_name", std::move(name));
    }

private:
    friend class Connection;
    void add_default(std::string_view keyword, std::string value);

    std::vector<std::string> keywords_;
    std::vector<std::string> values_;
    // The string's connect_timeout, which bounds connecting when it is shorter than the call's.
    std::optional<std::chrono::milliseconds> connect_timeout_;
};

// Sends the cancel requests of the calls that time out, beside them and at most one at a time:
// PQcancel blocks on a server that accepts a cancel request and never answers, so such a server
// holds one thread and one socket of a Canceller, never more. A cancel asked for while another
// is outstanding, or whose thread cannot be started, is dropped: the server still ends the
// statement by its own statement_timeout. Copies share the one slot; any thread may use them.
class Canceller {
public:
    // Throws std::bad_alloc when the slot cannot be made.
    Canceller();

    // Asks the server to cancel what `conn` runs, waiting at most `grace` for the request to be
    // answered. Never throws.
    void cancel(PGconn* conn, std::chrono::milliseconds grace) const noexcept;

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// The result of one statement; owns libpq's result.
class Result {
public:
    explicit Result(PGresult* result) noexcept : result_(result) {}

    [[nodiscard]] ExecStatusType status() const noexcept { return PQresultStatus(result_.get()); }
    [[nodiscard]] const PGresult* get() const noexcept { return result_.get(); }
    [[nodiscard]] int rows() const noexcept { return PQntuples(result_.get()); }
    [[nodiscard]] int columns() const noexcept { return PQnfields(result_.get()); }
    // The value at (row, column), or NULL; binary for prepared statements, text for plain SQL.
    // Points into the result.
    [[nodiscard]] Field value(int row, int column) const noexcept;

private:
    struct Clear {
        void operator()(PGresult* result) const noexcept { PQclear(result); }
    };
    std::unique_ptr<PGresult, Clear> result_;
};

// A statement the connection prepares once, with its parameters' type ids.
struct Statement {
    const char* name;
    const char* sql;
    std::span<const unsigned> parameter_types;
};

// One connection to the server. Every call waits for the server at most until its deadline;
// when that passes, the statement in flight is cancelled (waiting a bounded moment for the
// cancel request) and the connection is closed, so the next call must open a new one.
class Connection {
public:
    // Connects, without blocking past `deadline`; a call that times out cancels through
    // `canceller`.
    [[nodiscard]] static std::expected<Connection, Failure> open(const Settings& settings,
                                                                 Deadline deadline,
                                                                 Canceller canceller);

    // Prepares `statement` on this connection.
    [[nodiscard]] std::expected<void, Failure> prepare(const Statement& statement,
                                                       Deadline deadline);

    // Runs a prepared statement with binary parameters and binary results, in one round trip.
    [[nodiscard]] std::expected<Result, Failure> execute(const Statement& statement,
                                                         std::span<const Field> parameters,
                                                         Deadline deadline);

    // Runs prepared statements, each with its binary parameters, one after the other in one
    // transaction and one round trip (libpq's pipeline mode: one Sync after them all, so the
    // server commits them together or rolls all back). Each statement sees the rows committed
    // before it starts, those of the statements before it included. Returns the result of each,
    // binary, or the first error.
    struct Call {
        const Statement* statement;
        std::span<const Field> parameters;
    };
    [[nodiscard]] std::expected<std::vector<Result>, Failure> transaction(
        std::span<const Call> calls, Deadline deadline);

    // Runs one unnamed statement with text parameters and text results, in one round trip.
    [[nodiscard]] std::expected<Result, Failure> execute(const char* sql,
                                                         std::span<const std::string> parameters,
                                                         Deadline deadline);

    // Runs plain SQL (several statements may stand in `sql`) in one round trip and returns the
    // result of each statement that returned rows, in order. Each COPY ... FROM STDIN among
    // them is sent the next of `copy_data` (binary COPY streams). The first error the server
    // reports ends the run and is returned; the statements of one `sql` form one transaction
    // unless `sql` itself says otherwise.
    [[nodiscard]] std::expected<std::vector<Result>, Failure> run(
        const char* sql, Deadline deadline, std::span<const std::string_view> copy_data = {});

    // Whether the connection still looks usable: it has not failed and the server has not
    // closed it while it sat idle. Waits for nothing.
    [[nodiscard]] bool usable() noexcept;

    // Whether the connection has failed (rather than the server refusing a statement).
    [[nodiscard]] bool broken() const noexcept {
        return !conn_ || PQstatus(conn_.get()) != CONNECTION_OK;
    }

    // Whether the server is in recovery (a hot standby), as it said when the session began.
    [[nodiscard]] bool in_recovery() const noexcept;

    // The server's version number, as 150004 for 15.4.
    [[nodiscard]] int server_version() const noexcept { return PQserverVersion(conn_.get()); }

    // How many times this connection has waited on the server.
    [[nodiscard]] std::uint64_t round_trips() const noexcept { return round_trips_; }

private:
    struct Finish {
        void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
    };
    Connection(PGconn* conn, Canceller canceller) noexcept
        : conn_(conn), canceller_(std::move(canceller)) {}

    // Waits until the socket is ready for `events` or the deadline passes (false).
    [[nodiscard]] bool wait(short events, Deadline deadline) const noexcept;
    // Sends what libpq has queued.
    [[nodiscard]] std::expected<void, Failure> flush(Deadline deadline);
    // Sends one COPY stream and its end.
    [[nodiscard]] std::expected<void, Failure> send_copy(std::string_view data, Deadline deadline);
    // Waits for and reads the next result, or null when the request is done.
    [[nodiscard]] std::expected<PGresult*, Failure> next_result(Deadline deadline);
    // Sends what is queued and reads the results of one request, feeding each COPY the next of
    // `copy_data`: those that returned rows (and, with `keep_commands`, those that returned
    // none), or the first error.
    [[nodiscard]] std::expected<std::vector<Result>, Failure> read_results(
        Deadline deadline, std::span<const std::string_view> copy_data, bool keep_commands);
    // The result of a request of one statement, or its error.
    [[nodiscard]] std::expected<Result, Failure> finish_request(Deadline deadline);

    // The failure for a result the server refused, for a lost connection, and for a passed
    // deadline (which cancels what is in flight and closes the connection).
    [[nodiscard]] Failure server_error(const PGresult* result) const;
    [[nodiscard]] Failure lost() const;
    // `failure`, as a lost connection when the server ended the session with it.
    [[nodiscard]] Failure ended(Failure failure) const;
    [[nodiscard]] Failure timed_out(Deadline deadline);

    std::unique_ptr<PGconn, Finish> conn_;
    Canceller canceller_;
    std::uint64_t round_trips_ = 0;
    bool sent_ = false;  // whether the request in progress has left, in part or whole
};

}  // namespace service::db::postgres
