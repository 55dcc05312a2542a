// The PostgreSQL store's tables, their schema versions and the steps between them: finding the
// tables through a connection's search_path, pinning a session to the schema that holds them,
// and creating or upgrading them. Private to the store; plain functions on one connection.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "connection.hpp"

namespace service::db::postgres::schema {

// The schema version this library reads and writes. Version 1 is the layout of the store's
// first release, which recorded no version: its digest columns and b-trees on orders and
// shipments became hash indexes (2), then recipients and notes gained hash indexes too (3), and
// erased ids keep their last version (4).
inline constexpr int kVersion = 4;

// Where the store's tables are: the schema (as a quoted identifier, ready for search_path) and
// the version recorded there.
struct Location {
    std::string schema;
    int version = 0;
};

// Finds the tables through the session's search_path, wherever on it they stand, and pins the
// session's search_path to their schema. Nothing when no schema on the path holds them. Reads
// only: takes no lock but on the version table.
[[nodiscard]] std::expected<std::optional<Location>, Failure> locate(Connection& connection,
                                                                     Deadline deadline);

// Pins the session's search_path to `schema`, checks that every table is there and returns the
// version recorded. A Schema failure names the tables missing from it.
[[nodiscard]] std::expected<Location, Failure> pin(Connection& connection, std::string schema,
                                                   Deadline deadline);

// Creates the tables in the first schema of the search_path, or brings those found on it up to
// kVersion keeping every row, under an advisory lock taken without waiting (tried again until
// the deadline) and with lock waits kept short, so that it never queues behind writers for
// long. Leaves the session pinned to their schema. Refuses a newer version than kVersion.
[[nodiscard]] std::expected<Location, Failure> migrate(Connection& connection, Deadline deadline);

// The refusal of a version other than kVersion, naming both.
[[nodiscard]] Failure wrong_version(const Location& location);

}  // namespace service::db::postgres::schema
