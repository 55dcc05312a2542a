#include "db/postgres/session.hpp"

#include "service/version.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "db/postgres/schema.hpp"

namespace service::db::postgres {

namespace {

// The sessions' settings. Every write commits with synchronous_commit at least on (off, local
// and remote_write are raised; remote_apply stays), whatever role, database or server say.
constexpr const char* kDurable = R"sql(
SELECT pg_catalog.set_config('synchronous_commit', 'on', false)
WHERE pg_catalog.current_setting('synchronous_commit') IN ('off', 'local', 'remote_write')
)sql";

// How many standbys stream from this server while none is synchronous: a save acknowledged then
// is on the primary alone, and lost should a standby be promoted before it has replayed it.
constexpr const char* kUnprotectedStandbys = R"sql(
SELECT pg_catalog.count(*) FROM pg_catalog.pg_stat_replication
WHERE state OPERATOR(pg_catalog.=) 'streaming'
    AND pg_catalog.current_setting('synchronous_standby_names') OPERATOR(pg_catalog.=) ''
)sql";

std::string milliseconds(std::chrono::milliseconds value) {
    return std::to_string(std::max<std::int64_t>(1, value.count()));
}

using Remedy = PostgresError::Remedy;

PostgresError refusal(std::string_view what, std::string_view reason, Remedy remedy) {
    std::string message(what);
    message.append(": ").append(reason);
    return {ServiceError::Kind::Unavailable, std::move(message), remedy};
}

}  // namespace

PostgresError unreadable(std::string_view what) {
    return refusal(what, "the server's reply could not be read", Remedy::None);
}

PostgresError moved_from(std::string_view what) {
    return refusal(what, "this repository was moved from", Remedy::None);
}

namespace {

// What a caller can do about an error the server reported, by its SQLSTATE's class or code.
Remedy remedy_of_sqlstate(std::string_view sqlstate) {
    const std::string_view category = sqlstate.substr(0, 2);
    if (sqlstate == "25006") {
        return Remedy::SendWritesToPrimary;  // read-only transaction: a standby or read-only server
    }
    if (sqlstate == "57P04") {
        return Remedy::FixConfiguration;  // the database was dropped
    }
    // Connection exceptions, deadlocks and serialization failures, resources running short,
    // an operator's intervention or a server starting or stopping, a lock not granted in time.
    if (category == "08" || category == "40" || category == "53" || category == "57" ||
        sqlstate == "55P03" || sqlstate == "55006" || sqlstate == "72000") {
        return Remedy::RetryLater;
    }
    // Authorization, a missing database or schema, a right, table, column or function missing
    // (the store's fixed SQL meets these only when the tables or the role are not as it needs).
    if (category == "28" || category == "3D" || category == "3F" || category == "42" ||
        category == "0L" || category == "0P") {
        return Remedy::FixConfiguration;
    }
    return Remedy::None;
}

Remedy remedy_of(const Failure& failure) {
    switch (failure.cause) {
        case Failure::Cause::Settings:
        case Failure::Cause::Schema: return Remedy::FixConfiguration;
        case Failure::Cause::TimedOut: return Remedy::RetryLater;
        case Failure::Cause::Lost:
            // A session the server refused or ended says why (a password, a missing database);
            // a connection that failed without a word is worth trying again.
            return failure.sqlstate.empty() ? Remedy::RetryLater
                                            : remedy_of_sqlstate(failure.sqlstate);
        case Failure::Cause::Server: return remedy_of_sqlstate(failure.sqlstate);
    }
    return Remedy::None;
}

}  // namespace

PostgresError error_of(std::string_view what, const Failure& failure, std::string_view effect) {
    // Class 40 (a deadlock, a serialization failure): the server refused this transaction for
    // another one's sake and changed nothing, so trying again is the answer.
    const bool conflict =
        failure.cause == Failure::Cause::Server && failure.sqlstate.starts_with("40");
    const bool unknown =
        !effect.empty() && failure.sent &&
        (failure.cause == Failure::Cause::Lost || failure.cause == Failure::Cause::TimedOut);
    std::string message(what);
    message.append(": ").append(failure.reason);
    if (unknown) {
        message.append("; the outcome is unknown: ").append(effect);
    }
    return {conflict ? ServiceError::Kind::Conflict : ServiceError::Kind::Unavailable,
            std::move(message), remedy_of(failure), failure.sqlstate, unknown};
}

std::optional<PostgresError> out_of_range(std::string_view what, std::string_view name,
                                          std::chrono::milliseconds timeout) {
    // The server takes its timeouts in whole milliseconds as an int; anything outside that range
    // is refused rather than bent, so that no deadline arithmetic can overflow either.
    constexpr std::chrono::milliseconds kLongest(std::numeric_limits<int>::max());
    if (timeout >= std::chrono::milliseconds(1) && timeout <= kLongest) {
        return std::nullopt;
    }
    return PostgresError(ServiceError::Kind::Unavailable,
                         std::string(what) + ": the " + std::string(name) + " of " +
                             std::to_string(timeout.count()) +
                             " ms is out of range: give one from 1 ms to " +
                             std::to_string(kLongest.count()) + " ms",
                         PostgresError::Remedy::FixConfiguration);
}

Session::Session(Settings settings, std::chrono::milliseconds timeout,
                 std::span<const Statement> statements)
    : settings_(std::move(settings)), timeout_(timeout), statements_(statements) {}

std::expected<Session, PostgresError> Session::make(std::string_view what,
                                                    std::string_view conninfo,
                                                    const PostgresOptions& options,
                                                    std::span<const Statement> statements) {
    const std::chrono::milliseconds timeout = options.timeout;
    auto settings = Settings::parse(conninfo);
    if (!settings) {
        return std::unexpected(error_of(what, settings.error()));
    }
    if (auto refused = out_of_range(what, "timeout", timeout)) {
        return std::unexpected(std::move(*refused));
    }
    settings->add_tcp_defaults(timeout);
    settings->add_application_name(options.application_name.empty()
                                       ? std::string("service " SERVICE_VERSION_STRING)
                                       : options.application_name);
    Session session(std::move(*settings), timeout, statements);
    session.set_on_call(options.on_call);
    return session;
}

std::expected<Connection, Failure> Session::open(Deadline deadline) {
    auto opened = Connection::open(settings_, deadline, canceller_);
    if (!opened) {
        return opened;
    }
    // Nothing the server runs for the store outlasts a call, and the server drops a client
    // that has gone silent (keepalives, unacknowledged data) and abandons the statements of
    // one that has gone (client_connection_check_interval, from version 14).
    const std::string bound = milliseconds(timeout_);
    const std::string idle = std::to_string(std::max<std::int64_t>(1, timeout_.count() / 2000));
    // Every statement the store prepares is a probe by ids whose best plan depends on no value,
    // so each runs its generic plan from its first execution, where the server's own heuristic
    // would plan the first five afresh.
    std::string setup =
        "SET plan_cache_mode = force_generic_plan; "
        "SET statement_timeout = " +
        bound + "; SET lock_timeout = " + bound +
        "; SET idle_in_transaction_session_timeout = " + bound +
        "; SET tcp_keepalives_idle = " + idle +
        "; SET tcp_keepalives_interval = 1; SET tcp_keepalives_count = 3" +
        "; SET tcp_user_timeout = " + bound + ";";
    if (opened->server_version() >= 140000) {
        setup += " SET client_connection_check_interval = " +
                 milliseconds(std::min(timeout_, std::chrono::milliseconds(1000))) + ";";
    }
    setup.append(kDurable).append(";").append(kUnprotectedStandbys);
    auto set = opened->run(setup.c_str(), deadline);
    if (!set) {
        return std::unexpected(std::move(set.error()));
    }
    const Field standbys =
        !set->empty() && set->back().rows() == 1 ? set->back().value(0, 0) : Field();
    failover_risk_.reset();
    if (standbys && *standbys != "0") {
        failover_risk_ = "the server streams to " + std::string(*standbys) +
                         " standby(s) and none is synchronous (synchronous_standby_names is "
                         "empty): a save acknowledged now is lost if a standby is promoted "
                         "before it has replayed it";
    }
    return opened;
}

std::expected<void, Failure> Session::prepare(Connection& connection, Deadline deadline) const {
    for (const Statement& statement : statements_) {
        if (auto prepared = connection.prepare(statement, deadline); !prepared) {
            return prepared;
        }
    }
    return {};
}

void Session::adopt(Connection connection, std::string schema) {
    drop();
    schema_ = std::move(schema);
    connection_.emplace(std::move(connection));
}

std::expected<Connection*, Failure> Session::ready(Deadline deadline) {
    if (connection_ && connection_->usable()) {
        return &*connection_;
    }
    drop();
    auto opened = open(deadline);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    const auto count = [&] { round_trips_ += opened->round_trips(); };
    auto pinned = schema::pin(*opened, schema_, deadline);
    if (pinned) {
        if (std::optional<Failure> refused = schema::refusal(*pinned)) {
            pinned = std::unexpected(std::move(*refused));
        }
    }
    if (!pinned) {
        count();
        return std::unexpected(std::move(pinned.error()));
    }
    if (auto prepared = prepare(*opened, deadline); !prepared) {
        count();
        return std::unexpected(std::move(prepared.error()));
    }
    connection_.emplace(std::move(*opened));
    return &*connection_;
}

void Session::drop() noexcept {
    if (connection_) {
        round_trips_ += connection_->round_trips();
        connection_.reset();
    }
}

namespace {

// Runs `run` on the session's connection, reconnecting first when it was lost. A read whose
// connection turned out to be lost while it ran is run once more on a new one, within the same
// deadline, and the first failure is the one reported; a write is not run again, since it may
// have taken effect. A table (or its row type, which the lookup names) that has gone drops the
// connection, so that the next call's reconnect says which.
template <typename Run>
auto retrying(Session& session, bool read, Deadline deadline, Run run)
    -> decltype(run(std::declval<Connection&>())) {
    std::optional<Failure> first;
    for (int attempt = 0;; ++attempt) {
        auto conn = session.ready(deadline);
        if (!conn) {
            return std::unexpected(first ? std::move(*first) : std::move(conn.error()));
        }
        auto result = run(**conn);
        if (result) {
            return result;
        }
        // Read before the connection may be dropped below.
        const bool again = read && attempt == 0 && (*conn)->broken() &&
                           result.error().cause == Failure::Cause::Lost;
        if (result.error().cause == Failure::Cause::Server &&
            (result.error().sqlstate == "42P01" || result.error().sqlstate == "42704")) {
            session.drop();
        }
        if (!again) {
            return std::unexpected(first ? std::move(*first) : std::move(result.error()));
        }
        first = std::move(result.error());
    }
}

}  // namespace

std::expected<Result, Failure> Session::execute(const Statement& statement,
                                                std::span<const Field> parameters, bool read,
                                                Deadline deadline) {
    return retrying(*this, read, deadline, [&](Connection& connection) {
        return connection.execute(statement, parameters, deadline);
    });
}

std::expected<std::vector<Result>, Failure> Session::transaction(
    std::span<const Connection::Call> calls, Deadline deadline) {
    return retrying(*this, false, deadline, [&](Connection& connection) {
        return connection.transaction(calls, deadline);
    });
}

std::uint64_t Session::round_trips() const noexcept {
    return round_trips_ + (connection_ ? connection_->round_trips() : 0);
}

}  // namespace service::db::postgres
