// A small RAII layer over libpq for the PostgreSQL store: connection settings parsed once, one
// connection with its prepared statements, and query results. Private to the store. A
// Connection is used by one thread at a time; Settings are plain values.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error.hpp"
#include "postgres_codec.hpp"

namespace service::db::postgres {

// A connection string taken apart, with a connect timeout of 5 seconds unless it names one.
class Settings {
public:
    // Parses a libpq connection string (key=value or URI). Unavailable when it cannot be
    // parsed; the message then quotes none of it, since it may hold a password.
    [[nodiscard]] static std::expected<Settings, ServiceError> parse(std::string_view conninfo);

    // `text` with every occurrence of the password replaced, for messages that leave.
    [[nodiscard]] std::string redact(std::string text) const;

private:
    friend class Connection;
    std::vector<std::string> keywords_;
    std::vector<std::string> values_;
    std::string password_;
};

// The result of one statement; owns libpq's result.
class Result {
public:
    explicit Result(PGresult* result) noexcept : result_(result) {}

    [[nodiscard]] ExecStatusType status() const noexcept { return PQresultStatus(result_.get()); }
    [[nodiscard]] const PGresult* get() const noexcept { return result_.get(); }
    [[nodiscard]] int rows() const noexcept { return PQntuples(result_.get()); }
    [[nodiscard]] int columns() const noexcept { return PQnfields(result_.get()); }
    // The binary value at (row, column), or NULL. Points into the result.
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

// One connection to the server with its statements prepared.
class Connection {
public:
    // Connects, runs `setup` (several statements in one string, no parameters) and prepares
    // `statements`. Unavailable, with the reason and without the password, on any failure.
    [[nodiscard]] static std::expected<Connection, ServiceError> open(
        const Settings& settings, const char* setup, std::span<const Statement> statements);

    // Whether the connection still looks usable: it has not failed and the server has not
    // closed it while it sat idle. Waits for nothing.
    [[nodiscard]] bool usable() noexcept;

    // Runs a prepared statement with binary parameters and binary results, in one round trip.
    // `what` names the operation in the message of an error.
    [[nodiscard]] std::expected<Result, ServiceError> execute(std::string_view what,
                                                              const Statement& statement,
                                                              std::span<const Field> parameters);

    // Runs statements without parameters (several may stand in `sql`), in one round trip.
    [[nodiscard]] std::expected<void, ServiceError> run(std::string_view what, const char* sql);

    // Runs `copy` (a COPY ... FROM STDIN in binary format) and sends `rows` as its data, which
    // must start with copy_header() and end with copy_trailer().
    [[nodiscard]] std::expected<void, ServiceError> copy_in(std::string_view what, const char* copy,
                                                            std::string_view rows);

    // How many times this connection has waited on the server.
    [[nodiscard]] std::uint64_t round_trips() const noexcept { return round_trips_; }

    // Whether the last failure was the connection's own (rather than an error the server sent).
    [[nodiscard]] bool broken() const noexcept { return PQstatus(conn_.get()) != CONNECTION_OK; }

private:
    struct Finish {
        void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
    };
    Connection(PGconn* conn, std::string password) noexcept;

    // The error for a failed step: the server's or libpq's reason, without the password.
    [[nodiscard]] ServiceError failure(std::string_view what, const PGresult* result) const;
    // Reads results until none is left, keeping the first error.
    [[nodiscard]] std::expected<void, ServiceError> drain(std::string_view what);

    std::unique_ptr<PGconn, Finish> conn_;
    std::string password_;  // for redaction only
    std::uint64_t round_trips_ = 0;
};

}  // namespace service::db::postgres
