// Helpers for the tests of the PostgreSQL store: the shared throwaway server that the ctest
// fixture starts, a schema of its own for each test, private servers that a test may stop and
// start, and plain SQL for what only a test may do to the tables. For one thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "service_postgres.hpp"

namespace support::postgres {

// The connection string of the shared server (its socket folder comes from the environment
// variable SERVICE_TEST_POSTGRES_DIR, which the ctest fixture sets). Fails the test when unset.
[[nodiscard]] std::string shared_server();

// Creates a new, empty schema on the server `conninfo` names and returns a connection string
// whose search_path is that schema, so that each test sees only its own tables.
[[nodiscard]] std::string fresh_schema(const std::string& conninfo);

// A fresh schema with the store's tables, made by migrate.
[[nodiscard]] std::string fresh_store(const std::string& conninfo);

// Runs migrate, or fails the test by throwing (as connect_or_fail).
void migrate_or_fail(const std::string& conninfo);

// Runs `sql` on `conninfo`'s server; fails the test on an error.
void execute(const std::string& conninfo, const std::string& sql);

// Runs `sql` and returns the first value of its first row (empty when there is none); fails the
// test on an error.
[[nodiscard]] std::string query(const std::string& conninfo, const std::string& sql);

// Connects, or fails the test by throwing, so that a test's own server is still stopped and
// removed on the way out.
[[nodiscard]] service::db::PostgresRecipientRepository connect_or_fail(
    const std::string& conninfo, service::db::PostgresOptions options = {});

// The error a call returned, or nothing when it succeeded. A save refused by the version check
// is no error of the store: it fails the test and answers with a NotFound that says so.
template <typename T, std::derived_from<service::ServiceError> E>
std::optional<E> error_of(const std::expected<T, E>& result) {
    return result ? std::nullopt : std::optional(result.error());
}
inline std::optional<service::db::PostgresError> error_of(
    const std::expected<std::int64_t, service::db::SaveError>& saved) {
    if (saved) {
        return std::nullopt;
    }
    if (const auto* error = std::get_if<service::db::PostgresError>(&saved.error())) {
        return *error;
    }
    ADD_FAILURE() << "a version conflict, not an error of the store";
    return service::db::PostgresError(service::ServiceError::Kind::NotFound, "a version conflict",
                                      service::db::PostgresError::Remedy::None);
}

// A session of its own on a server, for what another client does while the store works.
class Session {
public:
    explicit Session(const std::string& conninfo);

    // Runs `sql` (several statements may stand in it) and returns the first value of the last
    // result's first row, or empty; fails the test on an error.
    std::string run(const std::string& sql);
    [[nodiscard]] int backend_pid() const { return PQbackendPID(conn_.get()); }

private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// Asks `condition` every 10 ms until it holds (true) or `within` has passed (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds within = std::chrono::seconds(10));

// A fresh schema whose tables migrate made as the server's superuser, and a role that may only
// use the schema and read and write the tables' rows, with the grants an operator gives it.
struct AppSchema {
    std::string schema;
    std::string owner_conninfo;        // the superuser, search_path the schema
    std::string application_conninfo;  // the application role, search_path the schema
};
// Both connection strings put `then_on_path` on the search_path after the schema, when given.
[[nodiscard]] AppSchema application_schema(const std::string& conninfo,
                                           std::string_view then_on_path = {});

// A database of the server `conninfo` names (made once, whichever test process comes first)
// whose schema public any role may create in, as in every database made before PostgreSQL 15,
// and where a less-trusted role has planted look-alikes of every function and operator the
// store's SQL uses, of the types a mistaken resolution would pick and of the exact ones. Each
// records that it ran in public.planted_log. Returns that database's connection string.
[[nodiscard]] std::string planted_database(const std::string& conninfo);

// What ran of the planted objects, and the store's tables that stand in public: both empty
// while nothing planted has run and no row went elsewhere.
[[nodiscard]] std::string planted_traces(const std::string& planted_conninfo);

// The statements that give `role` what the store needs on `schema`'s tables.
[[nodiscard]] std::string application_grants(const std::string& schema, const std::string& role);

// A TCP listener on 127.0.0.1 that passes every connection through to the server whose Unix
// socket is `socket`, except cancel requests, which it accepts and holds open without a word, as
// a server or network that stalls would. Stops, closing everything, on destruction.
class CancelStallingProxy {
public:
    explicit CancelStallingProxy(std::string socket);
    ~CancelStallingProxy();
    CancelStallingProxy(const CancelStallingProxy&) = delete;
    CancelStallingProxy& operator=(const CancelStallingProxy&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }
    // How many cancel requests it holds open now.
    [[nodiscard]] std::size_t held() const;

private:
    void serve();
    void pass(int client);

    std::string socket_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<int> held_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A server of the test's own in a new temporary folder, started on construction and removed
// on destruction, its database postgres holding the store's tables (made by migrate); it can
// be stopped and started again in between.
class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // A streaming replica of `primary` (pg_basebackup -R), started on construction.
    struct ReplicaOf {
        const PrivateServer& primary;
    };
    explicit PrivateServer(ReplicaOf replica);
    // A server that also listens on TCP at `address`, inside the network namespace `netns`
    // (which the caller made), trusting clients of `network` (CIDR).
    struct Listening {
        std::string address;
        std::string netns;
        std::string network;
    };
    explicit PrivateServer(const Listening& listening);

    // A connection string for its postgres database, over its Unix socket.
    [[nodiscard]] std::string conninfo() const;
    // Its folder, which holds the socket.
    [[nodiscard]] const std::string& dir() const noexcept { return dir_; }
    // The pid of the postmaster.
    [[nodiscard]] int pid() const;
    // mode: "fast" (clients are told) or "immediate" (as after a crash).
    void stop(std::string_view mode = "fast");
    void start();

private:
    void make_dir();
    std::string dir_;
    std::string listen_;  // the TCP address and namespace, for start
};

}  // namespace support::postgres
