// The PostgreSQL store's tables, their schema versions and the steps between them: finding the
// tables through a connection's search_path, pinning a session to the schema that holds them,
// judging whether this library may use them, and creating or upgrading them without stopping
// the writers of a running release. Private to the store; plain functions on one connection.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connection.hpp"

namespace service::db::postgres::schema {

// The schema version this library reads and writes. Version 1 is the layout of the store's
// first release, which recorded no version: its digest columns and b-trees on orders and
// shipments became hash indexes (2), then recipients and notes gained hash indexes too (3),
// erased ids keep their last version (4), the schema records the oldest version whose
// library can still read and write it (5), and each recipient's orders and shipments are kept
// as one row for lookups (6).
inline constexpr int kVersion = 6;

// Where the store's tables are: the schema (as a quoted identifier, ready for search_path), the
// version recorded there and the oldest version whose library can still use them (before
// version 5, which records it, the version itself).
struct Location {
    std::string schema;
    int version = 0;
    int oldest = 0;
};

// Finds the tables through the session's search_path, wherever on it they stand, and pins the
// session's search_path to their schema. Nothing when no schema on the path holds them. Reads
// only: takes no lock.
[[nodiscard]] std::expected<std::optional<Location>, Failure> locate(Connection& connection,
                                                                     Deadline deadline);

// Pins the session's search_path to `schema`, checks that every table of the version recorded
// there is there and returns the version. A Schema failure names the tables missing from it.
[[nodiscard]] std::expected<Location, Failure> pin(Connection& connection, std::string schema,
                                                   Deadline deadline);

// Nothing when this library can read and write the tables at `location`: they are at kVersion,
// or newer but still usable by it. Otherwise the Schema failure that says why, naming both
// versions and what to do.
[[nodiscard]] std::optional<Failure> refusal(const Location& location);

// The refusal of tables found nowhere on the session's search_path, naming it.
[[nodiscard]] Failure not_found(Connection& connection, Deadline deadline);

// How a migration runs.
struct Migration {
    // The end of the whole migration: an index build on a large table may take minutes.
    Deadline deadline;
    // The longest any lock wait that would hold up other sessions' queries may last; such a
    // step is tried again until `deadline`.
    std::chrono::milliseconds lock_wait{500};
    // The bound the session's statements have outside a long step, restored after one.
    std::chrono::milliseconds statement_timeout{10000};
    // Told of each step as it starts and ends, for a tool's output; may be empty.
    std::function<void(std::string_view)> progress{};
};

// Creates the tables in the first schema of the search_path when they stand nowhere on it, all
// at once in one transaction, or brings those found up to kVersion keeping every row, step by
// step: each index on a table that may hold rows is built concurrently (after dropping what an
// interrupted build left), so that writers never wait for it, and what must lock a table is one
// short transaction whose lock waits end after `lock_wait` and which is tried again. One
// migration at a time, under an advisory lock that only the store takes. Leaves the session
// pinned to the tables' schema. Tables of a newer version that this library can still use are
// left as they are; any other newer version is refused.
[[nodiscard]] std::expected<Location, Failure> migrate(Connection& connection,
                                                       const Migration& migration);

// The SQL that migrate would run on the tables it finds now, as a script an operator can review
// and apply by hand, each step commented; only a comment saying so when they are up to date.
// Reads only and takes no lock; pins the session's search_path to the tables' schema, as locate
// does.
[[nodiscard]] std::expected<std::string, Failure> plan(Connection& connection, Deadline deadline);

}  // namespace service::db::postgres::schema
