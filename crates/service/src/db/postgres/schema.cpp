#include "db/postgres/schema.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "db/postgres/columns.hpp"

namespace service::db::postgres::schema {

namespace {

// An index that a step builds: concurrently on tables that may hold rows, at once on new ones.
struct Build {
    std::string_view index;  // its name
    std::string_view on;     // its table and definition, as CREATE INDEX takes them after ON
};

// One step of the schema's history.
struct Step {
    int oldest;                     // the oldest version whose library can use the tables after it
    std::string_view summary;       // what it does, for progress reports and scripts
    std::span<const Build> builds;  // before its transaction
    std::string_view transaction;   // what locks: run in one short transaction, version recorded
};

// Version 1. Texts are bytea (PostgreSQL's text refuses NUL bytes and invalid UTF-8), lists
// bytea[], and an absent text is NULL. A b-tree key holds at most about 2.7 kB, so each id is
// keyed by its SHA-256 and compared by its own bytes as well. Orders and shipments keep the
// order they were added in `seq`.
constexpr std::string_view kCreate = R"sql(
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
// version is recorded. The index on recipients' ids is built under a name of its own, since the
// b-tree it replaces goes only with the column.
constexpr std::array kHashIndexBuilds = {
    Build{.index = "service_orders_by_recipient_hash",
          .on = "service_orders USING hash (recipient_id)"},
    Build{.index = "service_orders_by_order", .on = "service_orders USING hash (order_id)"},
    Build{.index = "service_shipments_by_order", .on = "service_shipments USING hash (order_id)"},
};
constexpr std::string_view kHashIndexes = R"sql(
ALTER TABLE service_orders DROP COLUMN recipient_digest, DROP COLUMN order_digest;
ALTER TABLE service_shipments DROP COLUMN order_digest;
ALTER INDEX service_orders_by_recipient_hash RENAME TO service_orders_by_recipient;
CREATE TABLE service_schema_version (version integer NOT NULL);
INSERT INTO service_schema_version VALUES (2);
)sql";

// Version 3. Recipients and their notes are found by hash indexes on their ids as well, so that
// a lookup computes no digest; the digests still keep each id unique.
constexpr std::array kIdHashIndexBuilds = {
    Build{.index = "service_recipients_by_id",
          .on = "service_recipients USING hash (recipient_id)"},
    Build{.index = "service_conflict_notes_by_id",
          .on = "service_conflict_notes USING hash (recipient_id)"},
};

// Version 4. An erased id keeps its last version, by its digest alone, so that a save read
// before the erasure is refused and a save after it continues the id's versions.
constexpr std::string_view kErasedVersions = R"sql(
CREATE TABLE service_erased (
    id_digest bytea PRIMARY KEY,
    version bigint NOT NULL
);
)sql";

// Version 5. The schema records the oldest version whose library can still read and write it.
constexpr std::string_view kOldestVersion = R"sql(
ALTER TABLE service_schema_version ADD COLUMN oldest_version integer;
)sql";

// Version 6. Each recipient's orders and their active shipments are kept beside the tables, as
// one row of the rows a lookup returns, so that a lookup reads two rows however many orders the
// recipient has instead of probing the shipments once per order. The typed tables stay the
// source: their triggers rewrite the rows of every recipient a change touches, from the tables
// as they are once the change holds the lookups' lock (the store's own, an advisory lock keyed
// by the copy's table, taken per transaction and held to its end). Whoever writes orders or
// shipments, of whatever release, takes it before reading what it rewrites, so no two rewrites of
// one recipient can miss each other's rows; and since statement triggers fire on COPY, releases
// that know nothing of the copy keep it exact as well. The copy is filled in the same transaction,
// which holds the tables' triggers' lock: no order or shipment is written meanwhile, and reads and
// saves go on.
constexpr std::string_view kLookupRows = R"sql(
CREATE TABLE service_lookups (
    id_digest bytea GENERATED ALWAYS AS (pg_catalog.sha256(recipient_id)) STORED PRIMARY KEY,
    recipient_id bytea NOT NULL,
    orders bytea[] NOT NULL,
    shipments bytea[] NOT NULL
);
CREATE INDEX service_lookups_by_id ON service_lookups USING hash (recipient_id);
CREATE FUNCTION service_lock_lookups() RETURNS void
LANGUAGE sql SET search_path FROM CURRENT AS $body$
SELECT pg_catalog.pg_advisory_xact_lock(7153226052477648896::pg_catalog.int8 OPERATOR(pg_catalog.+)
    'service_lookups'::pg_catalog.regclass::pg_catalog.oid::pg_catalog.int8)
$body$;
CREATE FUNCTION service_refresh_lookups(recipient_ids bytea[], order_ids bytea[],
    removing boolean) RETURNS void
LANGUAGE plpgsql SET search_path FROM CURRENT AS $body$
DECLARE
    affected bytea[];
BEGIN
    PERFORM service_lock_lookups();
    -- Each statement from here on sees what every change before this one committed.
    affected := ARRAY(
        SELECT DISTINCT changed.id FROM (
            SELECT pg_catalog.unnest(recipient_ids)
            UNION ALL
            SELECT o.recipient_id FROM pg_catalog.unnest(order_ids) AS shipped(order_id)
            CROSS JOIN LATERAL (
                SELECT recipient_id FROM service_orders o WHERE o.order_id = shipped.order_id
                OFFSET 0) o
        ) AS changed(id));
    -- Each id reaches its rows through the indexes, whatever statistics the plans were made
    -- with (subqueries the planner cannot merge into joins of whole tables). Only a change that
    -- removes orders can leave a recipient without any.
    IF removing THEN
        DELETE FROM service_lookups l
        WHERE l.ctid = ANY(ARRAY(
            SELECT kept.ctid
            FROM pg_catalog.unnest(affected) AS a(id) CROSS JOIN LATERAL (
                SELECT ctid FROM service_lookups WHERE recipient_id = a.id OFFSET 0) kept
            LEFT JOIN LATERAL (
                SELECT true AS has FROM service_orders WHERE recipient_id = a.id LIMIT 1) o ON true
            WHERE o.has IS NULL));
    END IF;
    INSERT INTO service_lookups AS l (recipient_id, orders, shipments)
    SELECT a.id,
        ARRAY(SELECT pg_catalog.record_send(ROW(seq, order_id, recipient_id, order_text_1,
                order_text_2, order_list, order_value))
            FROM service_orders WHERE recipient_id = a.id ORDER BY seq),
        ARRAY(SELECT pg_catalog.record_send(ROW(seq, shipment_id, order_id, shipment_text,
                shipment_text_1, shipment_text_2, active, shipment_value))
            FROM (SELECT DISTINCT ON (s.seq) s.*
                  FROM service_orders o CROSS JOIN LATERAL (
                      SELECT * FROM service_shipments s
                      WHERE s.order_id = o.order_id AND s.active OFFSET 0) s
                  WHERE o.recipient_id = a.id
                  ORDER BY s.seq) mine
            ORDER BY seq)
    FROM pg_catalog.unnest(affected) AS a(id) CROSS JOIN LATERAL (
        SELECT FROM service_orders WHERE recipient_id = a.id LIMIT 1) has_orders
    ON CONFLICT (id_digest) DO UPDATE SET
        orders = EXCLUDED.orders, shipments = EXCLUDED.shipments;
END
$body$;
CREATE FUNCTION service_orders_changed() RETURNS trigger
LANGUAGE plpgsql SET search_path FROM CURRENT AS $body$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM service_refresh_lookups(ARRAY(SELECT recipient_id FROM new_rows), '{}', false);
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM service_refresh_lookups(ARRAY(SELECT recipient_id FROM old_rows), '{}', true);
    ELSIF TG_OP = 'UPDATE' THEN
        PERFORM service_refresh_lookups(ARRAY(SELECT recipient_id FROM old_rows
            UNION ALL SELECT recipient_id FROM new_rows), '{}', true);
    ELSE
        PERFORM service_lock_lookups();
        DELETE FROM service_lookups;
    END IF;
    RETURN NULL;
END
$body$;
CREATE FUNCTION service_shipments_changed() RETURNS trigger
LANGUAGE plpgsql SET search_path FROM CURRENT AS $body$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM service_refresh_lookups('{}', ARRAY(SELECT order_id FROM new_rows), false);
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM service_refresh_lookups('{}', ARRAY(SELECT order_id FROM old_rows), false);
    ELSIF TG_OP = 'UPDATE' THEN
        PERFORM service_refresh_lookups('{}', ARRAY(SELECT order_id FROM old_rows
            UNION ALL SELECT order_id FROM new_rows), false);
    ELSE
        PERFORM service_lock_lookups();
        UPDATE service_lookups SET shipments = '{}';
    END IF;
    RETURN NULL;
END
$body$;
CREATE TRIGGER service_lookups_after_insert AFTER INSERT ON service_orders
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION service_orders_changed();
CREATE TRIGGER service_lookups_after_update AFTER UPDATE ON service_orders
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION service_orders_changed();
CREATE TRIGGER service_lookups_after_delete AFTER DELETE ON service_orders
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION service_orders_changed();
CREATE TRIGGER service_lookups_after_truncate AFTER TRUNCATE ON service_orders
    FOR EACH STATEMENT EXECUTE FUNCTION service_orders_changed();
CREATE TRIGGER service_lookups_after_insert AFTER INSERT ON service_shipments
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION service_shipments_changed();
CREATE TRIGGER service_lookups_after_update AFTER UPDATE ON service_shipments
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION service_shipments_changed();
CREATE TRIGGER service_lookups_after_delete AFTER DELETE ON service_shipments
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION service_shipments_changed();
CREATE TRIGGER service_lookups_after_truncate AFTER TRUNCATE ON service_shipments
    FOR EACH STATEMENT EXECUTE FUNCTION service_shipments_changed();
SELECT service_refresh_lookups(ARRAY(SELECT DISTINCT recipient_id FROM service_orders), '{}',
    false);
)sql";
static_assert(columns::defines(kLookupRows, "CREATE TABLE service_lookups (", columns::kLookups,
                               true));
static_assert(columns::lists(kLookupRows, "record_send(ROW(", columns::kOrders));
static_assert(columns::lists(kLookupRows.substr(kLookupRows.find("ORDER BY seq),")),
                             "record_send(ROW(", columns::kShipments));

// Each step brings the tables from the version of its index to the next one; a new store runs
// them all, in one transaction, so that a new store and an upgraded one are the same. A step
// that only adds (an index, a table, a nullable column) keeps the oldest version of the step
// before it, so that processes of the release before keep working beside a new one; a step that
// changes what an older release reads or writes makes its own version the oldest.
constexpr std::array<Step, kVersion> kSteps = {{
    {.oldest = 1, .summary = "the store's tables", .builds = {}, .transaction = kCreate},
    {.oldest = 2,
     .summary = "orders and shipments found by hash indexes on their ids, the digest columns "
                "that older releases read dropped",
     .builds = kHashIndexBuilds,
     .transaction = kHashIndexes},
    {.oldest = 2,
     .summary = "recipients and notes found by hash indexes on their ids",
     .builds = kIdHashIndexBuilds,
     .transaction = {}},
    {.oldest = 4,
     .summary = "erased ids keep their last version, which older releases' erasures do not "
                "record",
     .builds = {},
     .transaction = kErasedVersions},
    {.oldest = 4,
     .summary = "the schema records the oldest version it still serves",
     .builds = {},
     .transaction = kOldestVersion},
    {.oldest = 4,
     .summary = "each recipient's orders and shipments kept as one row for lookups, by triggers "
                "on the tables (filled now: orders and shipments wait meanwhile)",
     .builds = {},
     .transaction = kLookupRows},
}};

// Every table of the store and the version that added it.
struct Table {
    std::string_view name;
    int since;
};
constexpr std::array<Table, 7> kTables = {{
    {.name = "service_recipients", .since = 1},
    {.name = "service_conflict_notes", .since = 1},
    {.name = "service_orders", .since = 1},
    {.name = "service_shipments", .since = 1},
    {.name = "service_schema_version", .since = 2},
    {.name = "service_erased", .since = 4},
    {.name = "service_lookups", .since = 6},
}};

// Every function, operator and cast of the store's own queries on the catalogue names
// pg_catalog, so that nothing another role created elsewhere on the search_path (a look-alike
// of a better-fitting type) can run in their place.
//
// The store's tables missing from the pinned schema, one per row.
constexpr const char* kMissing = R"sql(
SELECT name FROM pg_catalog.unnest($1::pg_catalog.text[]) AS name
WHERE pg_catalog.to_regclass(name) IS NULL
)sql";

// The first schema of the session's search_path that holds the table service_recipients.
constexpr const char* kLocate = R"sql(
SELECT pg_catalog.quote_ident(n.nspname::pg_catalog.text)
FROM pg_catalog.unnest(pg_catalog.current_schemas(false)) WITH ORDINALITY AS path(name, position)
JOIN pg_catalog.pg_namespace n ON n.nspname OPERATOR(pg_catalog.=) path.name
JOIN pg_catalog.pg_class c ON c.relnamespace OPERATOR(pg_catalog.=) n.oid
    AND c.relname OPERATOR(pg_catalog.=) 'service_recipients'::pg_catalog.name
ORDER BY path.position
LIMIT 1
)sql";

// Whether the index named $1 in the pinned schema is valid ("t"), left invalid by a build that
// did not finish ("f"), or missing (no row).
constexpr const char* kIndexValid = R"sql(
SELECT i.indisvalid FROM pg_catalog.pg_index i
WHERE i.indexrelid OPERATOR(pg_catalog.=)
    pg_catalog.to_regclass($1::pg_catalog.text)::pg_catalog.oid
)sql";

// An advisory lock that only this store takes: one migration at a time. Releases before this
// one take it per transaction; a session's lock and a transaction's exclude each other.
constexpr const char* kTryLock =
    "SELECT pg_catalog.pg_try_advisory_lock(7153226048573629729::pg_catalog.int8)";
constexpr const char* kUnlock =
    "SELECT pg_catalog.pg_advisory_unlock(7153226048573629729::pg_catalog.int8)";

Failure schema_failure(std::string reason) {
    return {.cause = Failure::Cause::Schema, .reason = std::move(reason)};
}

Failure timed_out(const Deadline& deadline, std::string_view waiting_for) {
    return {.cause = Failure::Cause::TimedOut,
            .reason = "timed out after " + std::to_string(deadline.budget.count()) +
                      " ms waiting for " + std::string(waiting_for)};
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
std::string single_text(const Result& result) {
    return result.rows() == 1 && result.columns() >= 1 ? text_of(result, 0, 0) : std::string();
}

std::optional<int> small_number(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(text);
}

// Pins the session's search_path.
std::expected<void, Failure> set_search_path(Connection& connection, const std::string& schema,
                                             Deadline deadline) {
    const std::array<std::string, 1> parameters = {schema};
    auto set = connection.execute(
        "SELECT pg_catalog.set_config('search_path', $1::pg_catalog.text, false)", parameters,
        deadline);
    if (!set) {
        return std::unexpected(std::move(set.error()));
    }
    return {};
}

// The version and oldest usable version recorded in the pinned schema. Tables from before
// version 5 record no oldest version: theirs is their own.
std::expected<std::pair<int, int>, Failure> recorded_version(Connection& connection,
                                                             Deadline deadline) {
    auto rows = connection.execute(
        "SELECT pg_catalog.max(version), pg_catalog.max(oldest_version) "
        "FROM service_schema_version",
        {}, deadline);
    const bool without_oldest =
        !rows && rows.error().cause == Failure::Cause::Server && rows.error().sqlstate == "42703";
    if (without_oldest) {
        rows = connection.execute("SELECT pg_catalog.max(version) FROM service_schema_version", {},
                                  deadline);
    }
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    const std::optional<int> version = small_number(single_text(*rows));
    const std::optional<int> oldest = without_oldest ? version
                                                     : (rows->columns() == 2 && rows->rows() == 1
                                                            ? small_number(text_of(*rows, 0, 1))
                                                            : std::nullopt);
    if (!version || !oldest) {
        return std::unexpected(schema_failure("the store's schema version could not be read"));
    }
    return std::pair(*version, *oldest);
}

// The schema of the search_path of the current session that holds the tables.
std::expected<std::optional<std::string>, Failure> find(Connection& connection, Deadline deadline) {
    auto rows = connection.run(kLocate, deadline);
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    if (rows->size() != 1 || (*rows)[0].rows() == 0) {
        return std::nullopt;
    }
    return text_of((*rows)[0], 0, 0);
}

std::string seconds_since(Clock::time_point start) {
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// The statement that records `version` (from 3 on; version 2 creates the table).
std::string version_update(int version) {
    std::string sql = "UPDATE service_schema_version SET version = " + std::to_string(version);
    if (version >= 5) {
        sql += ", oldest_version = " +
               std::to_string(kSteps[static_cast<std::size_t>(version - 1)].oldest);
    }
    return sql + ";\n";
}

// What step `index` runs in its transaction, the plain builds of its indexes first when
// `build_here` (tables that are new and empty).
std::string transaction_of(std::size_t index, bool build_here) {
    const Step& step = kSteps[index];
    std::string sql;
    if (build_here) {
        for (const Build& build : step.builds) {
            sql.append("CREATE INDEX ").append(build.index).append(" ON ").append(build.on);
            sql.append(";\n");
        }
    }
    sql.append(step.transaction);
    if (index >= 2) {
        sql.append(version_update(static_cast<int>(index) + 1));
    }
    return sql;
}

// Runs the steps, or writes them out as a script when `script` is given.
class Runner {
public:
    Runner(Connection& connection, const Migration& migration, std::string* script)
        : connection_(connection), migration_(migration), script_(script) {}

    void say(const std::string& what) const {
        if (script_ != nullptr) {
            script_->append("-- ").append(what).append("\n");
        } else if (migration_.progress) {
            migration_.progress(what);
        }
    }

    // Runs `sql` as one transaction whose lock waits end after the migration's lock wait; one
    // that ran out of it is tried again, with a growing pause, until the deadline.
    std::expected<void, Failure> transaction(const std::string& sql) {
        const std::string wait = std::to_string(migration_.lock_wait.count());
        if (script_ != nullptr) {
            script_->append("BEGIN;\nSET LOCAL lock_timeout = " + wait + ";\n")
                .append(sql)
                .append("COMMIT;\n");
            return {};
        }
        // A step may fill what it adds from the tables: its statements have the migration's
        // time, its lock waits only the lock wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            migration_.deadline.at - Clock::now());
        const std::string whole =
            "BEGIN; SET LOCAL lock_timeout = " + wait + "; SET LOCAL statement_timeout = " +
            std::to_string(std::max<std::int64_t>(1, left.count())) + ";\n" + sql + "COMMIT;";
        auto pause = std::chrono::milliseconds(50);
        for (int attempt = 1;; ++attempt) {
            auto ran = connection_.run(whole.c_str(), migration_.deadline);
            if (ran) {
                return {};
            }
            if (!connection_.broken()) {
                static_cast<void>(connection_.run("ROLLBACK", migration_.deadline));
            }
            const bool busy = ran.error().cause == Failure::Cause::Server &&
                              (ran.error().sqlstate == "55P03" || ran.error().sqlstate == "40P01");
            if (!busy) {
                return std::unexpected(std::move(ran.error()));
            }
            if (Clock::now() + pause >= migration_.deadline.at) {
                return std::unexpected(
                    timed_out(migration_.deadline, "the locks of the tables it changes"));
            }
            if (attempt % 10 == 1) {
                say("the tables' locks are taken (" + ran.error().reason + "); trying again");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        }
    }

    // Builds the index concurrently, after dropping what an interrupted build left of it.
    std::expected<void, Failure> build(const Build& build) {
        const std::array<std::string, 1> name = {std::string(build.index)};
        auto state = connection_.execute(kIndexValid, name, migration_.deadline);
        if (!state) {
            return std::unexpected(std::move(state.error()));
        }
        const std::string valid = single_text(*state);
        const std::string index(build.index);
        if (valid == "t") {
            say("index " + index + " is built already");
            return {};
        }
        std::vector<std::string> statements;
        if (valid == "f") {
            say("index " + index + " was left invalid by a build that did not finish: dropped");
            statements.push_back("DROP INDEX CONCURRENTLY " + index);
        }
        statements.push_back("CREATE INDEX CONCURRENTLY " + index + " ON " + std::string(build.on));
        if (script_ != nullptr) {
            for (const std::string& statement : statements) {
                script_->append(statement).append(";\n");
            }
            return {};
        }
        const Clock::time_point start = Clock::now();
        say("building index " + index + " concurrently (writers go on meanwhile)");
        for (const std::string& statement : statements) {
            // A build waits for the transactions that began before it and reads the whole
            // table, and holds up no other session's reads or writes: it has the migration's
            // whole time.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                migration_.deadline.at - Clock::now());
            const std::string bound = std::to_string(std::max<std::int64_t>(1, left.count()));
            if (auto set = set_timeouts(bound); !set) {
                return set;
            }
            auto ran = connection_.run(statement.c_str(), migration_.deadline);
            if (!ran) {
                return std::unexpected(std::move(ran.error()));
            }
        }
        if (auto reset = set_timeouts(std::to_string(migration_.statement_timeout.count()));
            !reset) {
            return reset;
        }
        say("built index " + index + " in " + seconds_since(start));
        return {};
    }

private:
    std::expected<void, Failure> set_timeouts(const std::string& bound) {
        const std::string sql =
            "SET statement_timeout = " + bound + "; SET lock_timeout = " + bound;
        auto set = connection_.run(sql.c_str(), migration_.deadline);
        if (!set) {
            return std::unexpected(std::move(set.error()));
        }
        return {};
    }

    Connection& connection_;
    const Migration& migration_;
    std::string* script_;
};

// Migrates, or writes the script of doing so: the body of migrate and plan.
std::expected<Location, Failure> upgrade(Connection& connection, const Migration& migration,
                                         std::string* script) {
    const Deadline deadline = migration.deadline;
    Runner runner(connection, migration, script);
    auto found = find(connection, deadline);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    std::optional<std::string>& schema = *found;
    if (!schema) {
        auto current = connection.run(
            "SELECT pg_catalog.quote_ident(pg_catalog.current_schema()::pg_catalog.text)",
            deadline);
        if (!current) {
            return std::unexpected(std::move(current.error()));
        }
        Location location{.schema = single_text(*current), .version = 0, .oldest = 0};
        if (location.schema.empty()) {
            return std::unexpected(schema_failure(
                "no schema of the search_path exists to create the store's tables in"));
        }
        if (auto set = set_search_path(connection, location.schema, deadline); !set) {
            return std::unexpected(std::move(set.error()));
        }
        if (script != nullptr) {
            script->append("SET search_path = " + location.schema + ";\n");
        }
        // Nobody can use tables that do not exist yet: they are made whole, at once, with their
        // indexes built on them while they are empty.
        runner.say("creating the store's tables at version " + std::to_string(kVersion) +
                   " in schema " + location.schema);
        std::string sql;
        for (std::size_t index = 0; index < kSteps.size(); ++index) {
            sql.append(transaction_of(index, true));
        }
        if (auto made = runner.transaction(sql); !made) {
            return std::unexpected(std::move(made.error()));
        }
        location.version = kVersion;
        location.oldest = kSteps.back().oldest;
        return location;
    }
    auto pinned = pin(connection, std::move(*schema), deadline);
    if (!pinned) {
        return pinned;
    }
    Location& location = *pinned;
    if (script != nullptr) {
        script->append("SET search_path = " + location.schema + ";\n");
    }
    if (location.version >= kVersion) {
        if (std::optional<Failure> refused = refusal(location)) {
            return std::unexpected(std::move(*refused));
        }
        runner.say("the store's tables in schema " + location.schema + " are at version " +
                   std::to_string(location.version) + ": nothing to do");
        return location;
    }
    runner.say("the store's tables in schema " + location.schema + " are at version " +
               std::to_string(location.version) + "; this library needs version " +
               std::to_string(kVersion));
    for (auto index = static_cast<std::size_t>(location.version); index < kSteps.size(); ++index) {
        const Step& step = kSteps[index];
        const Clock::time_point start = Clock::now();
        runner.say("version " + std::to_string(index + 1) + ": " + std::string(step.summary));
        for (const Build& build : step.builds) {
            if (auto built = runner.build(build); !built) {
                return std::unexpected(std::move(built.error()));
            }
        }
        if (auto ran = runner.transaction(transaction_of(index, false)); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
        location.version = static_cast<int>(index) + 1;
        location.oldest = step.oldest;
        if (script == nullptr) {
            runner.say("at version " + std::to_string(location.version) + " after " +
                       seconds_since(start));
        }
    }
    return location;
}

}  // namespace

std::optional<Failure> refusal(const Location& location) {
    if (location.version == kVersion ||
        (location.version > kVersion && location.oldest <= kVersion)) {
        return std::nullopt;
    }
    std::string reason = "the store's tables in schema " + location.schema +
                         " are at schema version " + std::to_string(location.version) +
                         ", and this library needs version " + std::to_string(kVersion);
    if (location.version < kVersion) {
        reason.append(": run migrate");
    } else {
        reason.append(
            ": that schema is newer than this library, and serves no library before "
            "schema version " +
            std::to_string(location.oldest));
    }
    return schema_failure(std::move(reason));
}

Failure not_found(Connection& connection, Deadline deadline) {
    auto path = connection.run("SELECT pg_catalog.current_setting('search_path')", deadline);
    if (!path) {
        return std::move(path.error());
    }
    return schema_failure("the store's tables are in no schema of the search_path (" +
                          single_text(*path) +
                          "); nothing was created: run migrate to create them");
}

std::expected<std::optional<Location>, Failure> locate(Connection& connection, Deadline deadline) {
    auto found = find(connection, deadline);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    std::optional<std::string>& schema = *found;
    if (!schema) {
        return std::nullopt;
    }
    auto pinned = pin(connection, std::move(*schema), deadline);
    if (!pinned) {
        return std::unexpected(std::move(pinned.error()));
    }
    return std::optional<Location>(std::move(*pinned));
}

std::expected<Location, Failure> pin(Connection& connection, std::string schema,
                                     Deadline deadline) {
    if (auto set = set_search_path(connection, schema, deadline); !set) {
        return std::unexpected(std::move(set.error()));
    }
    std::string names = "{";
    for (const Table& table : kTables) {
        names.append(names.size() > 1 ? "," : "").append(table.name);
    }
    const std::array<std::string, 1> parameters = {names + "}"};
    auto rows = connection.execute(kMissing, parameters, deadline);
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<std::string> missing;
    missing.reserve(static_cast<std::size_t>(rows->rows()));
    for (int row = 0; row < rows->rows(); ++row) {
        missing.push_back(text_of(*rows, row, 0));
    }
    Location location{.schema = std::move(schema), .version = 1, .oldest = 1};
    if (std::ranges::find(missing, "service_schema_version") == missing.end()) {
        auto version = recorded_version(connection, deadline);
        if (!version) {
            return std::unexpected(std::move(version.error()));
        }
        std::tie(location.version, location.oldest) = *version;
    }
    // Tables of later versions are missing from older tables by right: the version says so,
    // and the caller refuses it, naming it.
    std::string absent;
    for (const Table& table : kTables) {
        if (table.since <= std::min(location.version, kVersion) &&
            std::ranges::find(missing, table.name) != missing.end()) {
            absent.append(absent.empty() ? "" : ", ").append(table.name);
        }
    }
    if (!absent.empty()) {
        return std::unexpected(schema_failure("the store's tables " + absent +
                                              " are missing from schema " + location.schema +
                                              " (nothing was re-created; run migrate to "
                                              "create them anew)"));
    }
    return location;
}

std::expected<Location, Failure> migrate(Connection& connection, const Migration& migration) {
    for (auto pause = std::chrono::milliseconds(20);;) {
        auto locked = connection.run(kTryLock, migration.deadline);
        if (!locked) {
            return std::unexpected(std::move(locked.error()));
        }
        if (single_text(*locked) == "t") {
            break;
        }
        if (Clock::now() + pause >= migration.deadline.at) {
            return std::unexpected(timed_out(migration.deadline, "another migration"));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
    auto migrated = upgrade(connection, migration, nullptr);
    if (!connection.broken()) {
        static_cast<void>(connection.run(kUnlock, migration.deadline));
    }
    return migrated;
}

std::expected<std::string, Failure> plan(Connection& connection, Deadline deadline) {
    const Migration migration{.deadline = deadline};
    std::string script;
    auto planned = upgrade(connection, migration, &script);
    if (!planned) {
        return std::unexpected(std::move(planned.error()));
    }
    return script;
}

}  // namespace service::db::postgres::schema
