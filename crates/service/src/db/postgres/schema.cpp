#include "db/postgres/schema.hpp"

#include <array>
#include <string_view>
#include <thread>
#include <utility>

#include "db/postgres/columns.hpp"

namespace service::db::postgres::schema {

namespace {

// Each step brings the tables from the version of its index to the next one; a new store runs
// them all, so that a new store and an upgraded one are the same.
//
// Version 1. Texts are bytea (PostgreSQL's text refuses NUL bytes and invalid UTF-8), lists
// bytea[], and an absent text is NULL. A b-tree key holds at most about 2.7 kB, so each id is
// keyed by its SHA-256 and compared by its own bytes as well. Orders and shipments keep the
// order they were added in `seq`.
constexpr const char* kCreate = R"sql(
CREATE TABLE service_recipients (
    id_digest bytea GENERATED ALWAYS AS (pg_catalog.sha256(recipient_id)) STORED PRIMARY KEY,
    recipient_id bytea NOT NULL,
    github_id bytea,
    shopify_customer_id bytea,
    shopify_order_id bytea,
    discord_username bytea,
    attr_1 bytea,
    missing_fields bytea[] NOT NULL,
    discrepancy_warning boolean NOT NULL,
    discrepancy_message bytea,
    override_discord_username bytea,
    version bigint NOT NULL,
    attr_5 bytea,
    attr_7 bytea,
    attr_8 bytea,
    list_1 bytea[] NOT NULL,
    list_2 bytea[] NOT NULL
);
CREATE TABLE service_conflict_notes (
    id_digest bytea GENERATED ALWAYS AS (pg_catalog.sha256(recipient_id)) STORED PRIMARY KEY,
    recipient_id bytea NOT NULL,
    note_recipient_ids bytea[] NOT NULL,
    fields bytea[] NOT NULL,
    incoming_values bytea[] NOT NULL,
    existing_values bytea[] NOT NULL,
    messages bytea[] NOT NULL
);
CREATE TABLE service_orders (
    seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    order_id bytea NOT NULL,
    recipient_id bytea NOT NULL,
    order_text_1 bytea,
    order_text_2 bytea,
    order_list bytea[] NOT NULL,
    order_value bigint NOT NULL,
    recipient_digest bytea GENERATED ALWAYS AS (pg_catalog.sha256(recipient_id)) STORED,
    order_digest bytea GENERATED ALWAYS AS (pg_catalog.sha256(order_id)) STORED
);
CREATE INDEX service_orders_by_recipient ON service_orders (recipient_digest, seq);
CREATE TABLE service_shipments (
    seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    shipment_id bytea NOT NULL,
    order_id bytea NOT NULL,
    shipment_text bytea NOT NULL,
    shipment_text_1 bytea,
    shipment_text_2 bytea,
    active boolean NOT NULL,
    shipment_value bigint NOT NULL,
    order_digest bytea GENERATED ALWAYS AS (pg_catalog.sha256(order_id)) STORED
);
CREATE INDEX service_active_shipments_by_order ON service_shipments (order_digest, seq)
    WHERE active;
)sql";

// The first release's tables were today's, but for the digests of orders and shipments that
// version 2 drops from their ends.
static_assert(columns::defines(kCreate, "CREATE TABLE service_recipients (", columns::kRecipients,
                               true));
static_assert(columns::defines(kCreate, "CREATE TABLE service_conflict_notes (", columns::kNotes,
                               true));
static_assert(columns::defines(kCreate, "CREATE TABLE service_orders (", columns::kOrders, false));
static_assert(columns::defines(kCreate, "CREATE TABLE service_shipments (", columns::kShipments,
                               false));

// Version 2. Orders and shipments are found by hash indexes on the ids themselves, which take
// ids of any length and cost far less to keep than a digest column with a b-tree on it; the
// version is recorded.
constexpr const char* kHashIndexes = R"sql(
ALTER TABLE service_orders DROP COLUMN recipient_digest, DROP COLUMN order_digest;
ALTER TABLE service_shipments DROP COLUMN order_digest;
CREATE INDEX service_orders_by_recipient ON service_orders USING hash (recipient_id);
CREATE INDEX service_orders_by_order ON service_orders USING hash (order_id);
CREATE INDEX service_shipments_by_order ON service_shipments USING hash (order_id);
CREATE TABLE service_schema_version (version integer NOT NULL);
INSERT INTO service_schema_version VALUES (2);
)sql";

// Version 3. Recipients and their notes are found by hash indexes on their ids as well, so that
// a lookup computes no digest; the digests still keep each id unique.
constexpr const char* kIdHashIndexes = R"sql(
CREATE INDEX service_recipients_by_id ON service_recipients USING hash (recipient_id);
CREATE INDEX service_conflict_notes_by_id ON service_conflict_notes USING hash (recipient_id);
UPDATE service_schema_version SET version = 3;
)sql";

// Version 4. An erased id keeps its last version, by its digest alone, so that a save read
// before the erasure is refused and a save after it continues the id's versions.
constexpr const char* kErasedVersions = R"sql(
CREATE TABLE service_erased (
    id_digest bytea PRIMARY KEY,
    version bigint NOT NULL
);
UPDATE service_schema_version SET version = 4;
)sql";

constexpr std::array<const char*, kVersion> kSteps = {kCreate, kHashIndexes, kIdHashIndexes,
                                                      kErasedVersions};

// Every function, operator and cast of the store's own queries on the catalogue names
// pg_catalog, so that nothing another role created elsewhere on the search_path (a look-alike
// of a better-fitting type) can run in their place.
//
// The tables of the current version, for the check that they are all there.
constexpr const char* kMissing = R"sql(
SELECT coalesce(pg_catalog.string_agg(name, ', ' ORDER BY name), '')
FROM pg_catalog.unnest(ARRAY['service_recipients', 'service_conflict_notes', 'service_orders',
                             'service_shipments', 'service_schema_version',
                             'service_erased']::pg_catalog.text[])
    AS name
WHERE pg_catalog.to_regclass(name) IS NULL
)sql";

// The table that version 4 added, missing by right from tables of an older version.
constexpr std::string_view kSinceVersion4 = "service_erased";

// The first schema of the session's search_path that holds the table service_recipients, and
// whether the version table stands beside it.
constexpr const char* kLocate = R"sql(
SELECT pg_catalog.quote_ident(n.nspname::pg_catalog.text),
    EXISTS (SELECT FROM pg_catalog.pg_class v
            WHERE v.relnamespace OPERATOR(pg_catalog.=) n.oid
                AND v.relname OPERATOR(pg_catalog.=) 'service_schema_version'::pg_catalog.name)
FROM pg_catalog.unnest(pg_catalog.current_schemas(false)) WITH ORDINALITY AS path(name, position)
JOIN pg_catalog.pg_namespace n ON n.nspname OPERATOR(pg_catalog.=) path.name
JOIN pg_catalog.pg_class c ON c.relnamespace OPERATOR(pg_catalog.=) n.oid
    AND c.relname OPERATOR(pg_catalog.=) 'service_recipients'::pg_catalog.name
ORDER BY path.position
LIMIT 1
)sql";

// An advisory lock that only this store takes: one migration at a time.
// A lock wait inside it ends well before the call's deadline, and the whole step is tried again,
// so that DDL never holds up the readers queued behind it for long.
constexpr const char* kTryLock =
    "BEGIN; SET LOCAL lock_timeout = 1000; "
    "SELECT pg_catalog.pg_try_advisory_xact_lock(7153226048573629729::pg_catalog.int8)";

Failure schema_failure(std::string reason) {
    return {.cause = Failure::Cause::Schema, .reason = std::move(reason)};
}

std::string text_of(const Result& result, int row, int column) {
    const Field value = result.value(row, column);
    return value ? std::string(*value) : std::string();
}

// The one value that a run of one statement returning one row and one column gave, as text; an
// empty text for NULL or for a reply of any other shape.
std::string single_text(const std::vector<Result>& results) {
    if (results.size() != 1 || results[0].rows() != 1 || results[0].columns() != 1) {
        return {};
    }
    return text_of(results[0], 0, 0);
}

// Pins the session's search_path (for this transaction only when `local`).
std::expected<void, Failure> set_search_path(Connection& connection, const std::string& schema,
                                             bool local, Deadline deadline) {
    const std::array<std::string, 2> parameters = {schema, local ? "true" : "false"};
    auto set = connection.execute(
        "SELECT pg_catalog.set_config('search_path', $1::pg_catalog.text, "
        "$2::pg_catalog.bool)",
        parameters, deadline);
    if (!set) {
        return std::unexpected(std::move(set.error()));
    }
    return {};
}

// The version recorded in the pinned schema, or 1 when it holds tables but no version.
std::expected<int, Failure> recorded_version(Connection& connection, bool has_version_table,
                                             Deadline deadline) {
    if (!has_version_table) {
        return 1;
    }
    auto rows =
        connection.run("SELECT pg_catalog.max(version) FROM service_schema_version", deadline);
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    const std::string version = single_text(*rows);
    if (version.empty() || version.size() > 9 ||
        version.find_first_not_of("0123456789") != std::string::npos) {
        return std::unexpected(schema_failure("the store's schema version could not be read"));
    }
    return std::stoi(version);
}

// Finds the tables on the search_path of the current session or transaction.
std::expected<std::optional<std::pair<std::string, bool>>, Failure> find(Connection& connection,
                                                                         Deadline deadline) {
    auto rows = connection.run(kLocate, deadline);
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    if (rows->size() != 1 || (*rows)[0].rows() == 0) {
        return std::nullopt;
    }
    return std::pair(text_of((*rows)[0], 0, 0), text_of((*rows)[0], 0, 1) == "t");
}

}  // namespace

Failure wrong_version(const Location& location) {
    std::string reason = "the store's tables in schema " + location.schema +
                         " are at schema version " + std::to_string(location.version) +
                         ", and this library needs version " + std::to_string(kVersion);
    reason.append(location.version < kVersion ? ": run migrate"
                                              : ": that schema is newer than this library");
    return schema_failure(std::move(reason));
}

std::expected<std::optional<Location>, Failure> locate(Connection& connection, Deadline deadline) {
    auto found = find(connection, deadline);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    std::optional<std::pair<std::string, bool>>& where = *found;
    if (!where) {
        return std::nullopt;
    }
    auto& [schema, has_version_table] = *where;
    if (!has_version_table) {
        // A first-release store: pinned, so that the refusal and migrate both speak of it.
        if (auto set = set_search_path(connection, schema, false, deadline); !set) {
            return std::unexpected(std::move(set.error()));
        }
        return Location{.schema = std::move(schema), .version = 1};
    }
    auto pinned = pin(connection, std::move(schema), deadline);
    if (!pinned) {
        return std::unexpected(std::move(pinned.error()));
    }
    return std::optional<Location>(std::move(*pinned));
}

std::expected<Location, Failure> pin(Connection& connection, std::string schema,
                                     Deadline deadline) {
    if (auto set = set_search_path(connection, schema, false, deadline); !set) {
        return std::unexpected(std::move(set.error()));
    }
    auto rows = connection.run(kMissing, deadline);
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    if (rows->size() != 1 || (*rows)[0].rows() != 1) {
        return std::unexpected(schema_failure("the store's tables could not be checked"));
    }
    // Tables of later versions are missing from older tables by right: the version says so,
    // and the caller refuses it, naming it.
    if (const std::string missing = text_of((*rows)[0], 0, 0); missing == kSinceVersion4) {
        auto version = recorded_version(connection, true, deadline);
        if (version && *version < 4) {
            return Location{.schema = std::move(schema), .version = *version};
        }
    }
    if (const std::string missing = text_of((*rows)[0], 0, 0); !missing.empty()) {
        return std::unexpected(schema_failure("the store's tables " + missing +
                                              " are missing from schema " + schema +
                                              " (nothing was re-created; run migrate to "
                                              "create them anew)"));
    }
    auto version = recorded_version(connection, true, deadline);
    if (!version) {
        return std::unexpected(std::move(version.error()));
    }
    return Location{.schema = std::move(schema), .version = *version};
}

std::expected<Location, Failure> migrate(Connection& connection, Deadline deadline) {
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            static_cast<void>(connection.run("ROLLBACK", deadline));
            if (deadline.passed()) {
                return std::unexpected(
                    Failure{.cause = Failure::Cause::TimedOut,
                            .reason = "timed out after " + std::to_string(deadline.budget.count()) +
                                      " ms waiting for another migration or for locks"});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto locked = connection.run(kTryLock, deadline);
        if (!locked) {
            return std::unexpected(std::move(locked.error()));
        }
        if (single_text(*locked) != "t") {
            continue;
        }
        auto found = find(connection, deadline);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        Location location;
        if (const std::optional<std::pair<std::string, bool>>& where = *found; where) {
            location.schema = where->first;
            if (auto set = set_search_path(connection, location.schema, true, deadline); !set) {
                return std::unexpected(std::move(set.error()));
            }
            auto version = recorded_version(connection, where->second, deadline);
            if (!version) {
                return std::unexpected(std::move(version.error()));
            }
            location.version = *version;
        } else {
            auto current = connection.run(
                "SELECT pg_catalog.quote_ident(pg_catalog.current_schema()::pg_catalog.text)",
                deadline);
            if (!current) {
                return std::unexpected(std::move(current.error()));
            }
            location.schema = single_text(*current);
            if (location.schema.empty()) {
                static_cast<void>(connection.run("ROLLBACK", deadline));
                return std::unexpected(schema_failure(
                    "no schema of the search_path exists to create the store's tables in"));
            }
            if (auto set = set_search_path(connection, location.schema, true, deadline); !set) {
                return std::unexpected(std::move(set.error()));
            }
        }
        if (location.version > kVersion) {
            static_cast<void>(connection.run("ROLLBACK", deadline));
            return std::unexpected(wrong_version(location));
        }
        std::optional<Failure> failed;
        for (int step = location.version; step < kVersion && !failed; ++step) {
            if (auto ran = connection.run(kSteps[static_cast<std::size_t>(step)], deadline); !ran) {
                failed = std::move(ran.error());
            }
        }
        if (!failed) {
            if (auto committed = connection.run("COMMIT", deadline); !committed) {
                failed = std::move(committed.error());
            }
        }
        if (failed) {
            // A lock wait that ran out is tried again; anything else is the answer.
            if (failed->cause == Failure::Cause::Server && failed->sqlstate == "55P03") {
                continue;
            }
            if (!connection.broken()) {
                static_cast<void>(connection.run("ROLLBACK", deadline));
            }
            return std::unexpected(std::move(*failed));
        }
        location.version = kVersion;
        if (auto set = set_search_path(connection, location.schema, false, deadline); !set) {
            return std::unexpected(std::move(set.error()));
        }
        return location;
    }
}

}  // namespace service::db::postgres::schema
