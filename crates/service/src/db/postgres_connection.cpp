/*
 * Talks to a PostgreSQL server through libpq: turns a connection string into settings, opens and
 * prepares a session from them, and runs prepared statements, plain SQL and bulk copies on it.
 * Opening goes in a fixed order: connect, run the setup SQL, then prepare the statements that
 * later executions name. Plain SQL and copies share one routine that reads the server's replies to
 * the end, which libpq needs before the next command. Failures on an established connection object
 * become errors through one function, which chooses between a conflict and unavailability and
 * masks the password. Round trips are counted just before each wait on the server, or just after
 * connecting.
 */
#include "db/postgres_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace service::db::postgres {

namespace {

// In seconds, and text because libpq takes each setting's value as a string.
constexpr std::string_view kDefaultConnectTimeout = "5";

ServiceError unavailable(std::string message) {
    return {ServiceError::Kind::Unavailable, std::move(message)};
}

// Libpq ends its messages with a newline, which would break up the one-line message built around
// them. A null pointer gives an empty string.
std::string trimmed(const char* text) {
    std::string out = text != nullptr ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// An empty password returns early because it would match at every position.
std::string redacted(std::string text, std::string_view password) {
    if (password.empty()) {
        return text;
    }
    // The search resumes after the three asterisks just written, so a password that is itself made
    // of asterisks cannot match its own mask and loop forever. With "ab" in "xabab", the match at
    // 1 gives "x***ab", the search from 4 finds the second, and the result is "x******".
    for (std::size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at + 3)) {
        text.replace(at, password.size(), "***");
    }
    return text;
}

// The array belongs to libpq and must go back through its own function, not delete.
struct FreeOptions {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

}  // namespace

std::expected<Settings, ServiceError> Settings::parse(std::string_view conninfo) {
    char* error = nullptr;
    const std::string text(conninfo);
    const std::unique_ptr<PQconninfoOption, FreeOptions> options(
        PQconninfoParse(text.c_str(), &error));
    if (!options) {
        // libpq's reason quotes the string, which may hold a password: it is not passed on.
        PQfreemem(error);
        return std::unexpected(unavailable("connect: the connection string could not be parsed"));
    }
    Settings settings;
    bool has_timeout = false;
    // The array ends at an entry with a null keyword. Options the string does not set have a null
    // value and are left out, so libpq still applies its own defaults to them.
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        // Both vectors grow together: a keyword and its value share an index, which opening a
        // connection relies on.
        settings.keywords_.emplace_back(option->keyword);
        settings.values_.emplace_back(option->val);
        has_timeout = has_timeout || std::strcmp(option->keyword, "connect_timeout") == 0;
        if (std::strcmp(option->keyword, "password") == 0) {
            settings.password_ = option->val;
        }
    }
    if (!has_timeout) {
        settings.keywords_.emplace_back("connect_timeout");
        settings.values_.emplace_back(kDefaultConnectTimeout);
    }
    return settings;
}

std::string Settings::redact(std::string text) const {
    return redacted(std::move(text), password_);
}

// Keeps SQL NULL (nothing) apart from an empty value (an empty view). The view points into the
// result's memory, so it must not outlive the result; its length comes from libpq, so zero bytes
// inside a binary value survive.
Field Result::value(int row, int column) const noexcept {
    if (PQgetisnull(result_.get(), row, column) != 0) {
        return std::nullopt;
    }
    return std::string_view(PQgetvalue(result_.get(), row, column),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

Connection::Connection(PGconn* conn, std::string password) noexcept
    : conn_(conn), password_(std::move(password)) {}

std::expected<Connection, ServiceError> Connection::open(const Settings& settings,
                                                         const char* setup,
                                                         std::span<const Statement> statements) {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    keywords.reserve(settings.keywords_.size() + 1);
    values.reserve(settings.values_.size() + 1);
    for (std::size_t i = 0; i < settings.keywords_.size(); ++i) {
        keywords.push_back(settings.keywords_[i].c_str());
        values.push_back(settings.values_[i].c_str());
    }
    // Libpq finds the end of both arrays by a null keyword, hence the extra element reserved
    // above.
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    // The pointer is null only when memory ran out; a refused connection still yields an object,
    // whose status and message are read next. The final 0 keeps libpq from expanding a database
    // name as another connection string.
    Connection connection(PQconnectdbParams(keywords.data(), values.data(), 0), settings.password_);
    if (!connection.conn_) {
        return std::unexpected(unavailable("connect: out of memory"));
    }
    ++connection.round_trips_;
    if (PQstatus(connection.conn_.get()) != CONNECTION_OK) {
        return std::unexpected(connection.failure("connect", nullptr));
    }
    // Notices (such as "already exists, skipping") are for a console, not for a library's user.
    PQsetNoticeProcessor(
        connection.conn_.get(), [](void*, const char*) {}, nullptr);
    // Runs before anything is prepared, so that its settings are in force when the server parses
    // the statements.
    if (auto ran = connection.run("connect", setup); !ran) {
        return std::unexpected(std::move(ran.error()));
    }
    for (const Statement& statement : statements) {
        ++connection.round_trips_;
        // Prepared statements live in the server's session, so each new connection prepares them
        // again under the names that execute uses.
        const Result prepared(PQprepare(connection.conn_.get(), statement.name, statement.sql,
                                        static_cast<int>(statement.parameter_types.size()),
                                        statement.parameter_types.data()));
        if (prepared.status() != PGRES_COMMAND_OK) {
            return std::unexpected(connection.failure("connect", prepared.get()));
        }
    }
    return connection;
}

// Libpq's status is only what it last noticed, so the socket is checked too. A connection left
// inside a transaction, open or failed, is refused as well.
bool Connection::usable() noexcept {
    PGconn* conn = conn_.get();
    if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) {
        return false;
    }
    // An idle connection expects nothing from the server: anything readable is the server
    // closing it (a restart, an administrator) or about to, so it is not used again.
    pollfd socket{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
    // The descriptor is tested first because poll ignores a negative one and returns 0, which
    // would pass for a quiet connection. The zero timeout makes this a check without waiting.
    return socket.fd >= 0 && poll(&socket, 1, 0) == 0;
}

std::expected<Result, ServiceError> Connection::execute(std::string_view what,
                                                        const Statement& statement,
                                                        std::span<const Field> parameters) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    // Format 1 is binary, for each parameter and, in the call's last argument, for the results;
    // libpq heeds the lengths only for binary parameters.
    std::vector<int> formats(parameters.size(), 1);
    values.reserve(parameters.size());
    lengths.reserve(parameters.size());
    for (const Field& parameter : parameters) {
        // libpq reads a null pointer as NULL, so a present empty text needs a real address.
        values.push_back(parameter ? (parameter->empty() ? "" : parameter->data()) : nullptr);
        lengths.push_back(parameter ? static_cast<int>(parameter->size()) : 0);
    }
    ++round_trips_;
    Result result(PQexecPrepared(conn_.get(), statement.name, static_cast<int>(parameters.size()),
                                 values.data(), lengths.data(), formats.data(), 1));
    if (result.status() != PGRES_TUPLES_OK && result.status() != PGRES_COMMAND_OK) {
        return std::unexpected(failure(what, result.get()));
    }
    return result;
}

// The string may hold several statements, sent together in one round trip. Each gives its own
// result, so they are drained rather than read as one.
std::expected<void, ServiceError> Connection::run(std::string_view what, const char* sql) {
    ++round_trips_;
    if (PQsendQuery(conn_.get(), sql) != 1) {
        return std::unexpected(failure(what, nullptr));
    }
    return drain(what);
}

// The rows must already be in the format that the copy command names. Two round trips: one to
// start the copy, one for the server's verdict on the rows.
std::expected<void, ServiceError> Connection::copy_in(std::string_view what, const char* copy,
                                                      std::string_view rows) {
    ++round_trips_;
    const Result started(PQexec(conn_.get(), copy));
    if (started.status() != PGRES_COPY_IN) {
        return std::unexpected(failure(what, started.get()));
    }
    // Sent in pieces that fit libpq's int lengths and keep its buffer small.
    constexpr std::size_t kPiece = std::size_t{1} << 20U;
    // The server reads the pieces as one stream, so a cut may fall inside a row. 2,500,000 bytes
    // go as two pieces of 1,048,576 and one of 402,848; empty input sends none and the copy simply
    // ends.
    for (std::size_t at = 0; at < rows.size(); at += kPiece) {
        const std::string_view piece = rows.substr(at, kPiece);
        if (PQputCopyData(conn_.get(), piece.data(), static_cast<int>(piece.size())) != 1) {
            return std::unexpected(failure(what, nullptr));
        }
    }
    // A null message ends the copy normally, where a text would make it fail. A rejected row shows
    // up only in the replies drained afterwards.
    if (PQputCopyEnd(conn_.get(), nullptr) != 1) {
        return std::unexpected(failure(what, nullptr));
    }
    ++round_trips_;
    return drain(what);
}

// Reads on after an error until libpq returns null, since a new command cannot start before that.
// The first error is the one reported.
std::expected<void, ServiceError> Connection::drain(std::string_view what) {
    std::optional<ServiceError> first_error;
    while (PGresult* raw = PQgetResult(conn_.get())) {
        const Result result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            // Not expected here; end it so that the connection stays usable.
            first_error = first_error.value_or(failure(what, raw));
            PQputCopyEnd(conn_.get(), "unexpected COPY");
            continue;
        }
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !first_error) {
            first_error = failure(what, raw);
        }
    }
    if (first_error) {
        return std::unexpected(std::move(*first_error));
    }
    // Catches a connection lost without any result having carried an error.
    if (broken()) {
        return std::unexpected(failure(what, nullptr));
    }
    return {};
}

// Takes the reason from the result, else from the connection, else a fixed text, so the message is
// never left without one. Callers pass null when they have no result to show.
ServiceError Connection::failure(std::string_view what, const PGresult* result) const {
    std::string reason;
    if (result != nullptr) {
        reason = trimmed(PQresultErrorMessage(result));
    }
    if (reason.empty()) {
        reason = trimmed(PQerrorMessage(conn_.get()));
    }
    if (reason.empty()) {
        reason = "the server's reply could not be read";
    }
    std::string message(what);
    message.append(": ").append(reason);
    // Class 40 (a deadlock, a serialization failure): the server refused this transaction for
    // another one's sake and changed nothing, so trying again is the answer.
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    // For example, "40001" gives a conflict and "23505" does not; without a result there is no
    // state, so the error is plain unavailability.
    const bool conflict = state != nullptr && std::string_view(state).starts_with("40");
    return {conflict ? ServiceError::Kind::Conflict : ServiceError::Kind::Unavailable,
            redacted(std::move(message), password_)};
}

}  // namespace service::db::postgres
