#include "db/postgres/repository.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "db/postgres/codec.hpp"
#include "db/postgres/columns.hpp"
#include "db/postgres/connection.hpp"
#include "db/postgres/reply.hpp"
#include "db/postgres/schema.hpp"
#include "db/postgres/session.hpp"

namespace service::db {

namespace {

using postgres::Connection;
using postgres::Deadline;
using postgres::error_of;
using postgres::Failure;
using postgres::Field;
using postgres::moved_from;
using postgres::Result;
using postgres::Rows;
using postgres::Session;
using postgres::Statement;
using postgres::unreadable;

namespace cols = postgres::columns;

// A save's parameters: the recipient's columns but the digest (the table's) and the version (the
// statement's own), $1 to $15 in the table's order; the expected version, $16; and the notes'
// arrays, the notes' columns after the id, $17 to $21 (NULL for a save of the recipient alone).
constexpr bool not_written(std::string_view name) {
    return name == cols::kDigest.name || name == "version";
}
constexpr std::size_t kWrittenColumns = cols::kRecipients.size() - 2;
constexpr std::size_t kExpectedParameter = kWrittenColumns;
constexpr std::size_t kFirstNoteColumn = cols::at(cols::kNotes, "note_recipient_ids");
constexpr std::size_t kNoteArrays = cols::kNotes.size() - kFirstNoteColumn;
constexpr std::size_t kFirstNoteParameter = kExpectedParameter + 1;
constexpr std::size_t kSaveParameters = kFirstNoteParameter + kNoteArrays;

// The index among a save's parameters of the recipient's column `name`.
consteval std::size_t written(std::string_view name) {
    std::size_t index = 0;
    for (const cols::Column& column : cols::kRecipients) {
        if (not_written(column.name)) {
            continue;
        }
        if (column.name == name) {
            return index;
        }
        ++index;
    }
    throw std::logic_error("no such column");
}

consteval std::array<unsigned, kSaveParameters> save_types() {
    std::array<unsigned, kSaveParameters> types{};
    std::size_t index = 0;
    for (const cols::Column& column : cols::kRecipients) {
        if (!not_written(column.name)) {
            types[index++] = column.oid;
        }
    }
    types[index++] = postgres::kInt8Oid;
    for (std::size_t i = kFirstNoteColumn; i < cols::kNotes.size(); ++i) {
        types[index++] = cols::kNotes[i].oid;
    }
    return types;
}
constexpr std::array<unsigned, kSaveParameters> kSaveTypes = save_types();

// A save is judged before any lock is taken, on the statement's snapshot, and so a refusal locks
// nothing and writes nothing. Its statements share their parts:
// - the update of a stored row whose version matches (and is not the largest);
constexpr char kUpdated[] = R"sql(
WITH updated AS (
    UPDATE service_recipients AS r SET
        github_id = $2, shopify_customer_id = $3, shopify_order_id = $4,
        discord_username = $5, attr_1 = $6, missing_fields = $7, discrepancy_warning = $8,
        discrepancy_message = $9, override_discord_username = $10, version = r.version + 1,
        attr_5 = $11, attr_7 = $12, attr_8 = $13, list_1 = $14, list_2 = $15
    WHERE r.recipient_id = $1
        AND r.version = $16 AND r.version < 9223372036854775807
    RETURNING r.version
))sql";
// - or else the insert of an id that has no row (of an erased id only under expected version 0,
//   and above the last version it held);
constexpr char kInsertedOtherwise[] = R"sql(, inserted AS (
    INSERT INTO service_recipients (recipient_id, github_id, shopify_customer_id,
        shopify_order_id, discord_username, attr_1, missing_fields, discrepancy_warning,
        discrepancy_message, override_discord_username, version, attr_5, attr_7, attr_8,
        list_1, list_2)
    SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, coalesce(erased.version + 1, 1), $11, $12,
        $13, $14, $15
    FROM (SELECT) AS one LEFT JOIN (
        SELECT e.version FROM service_erased e WHERE e.id_digest = pg_catalog.sha256($1)) erased
        ON true
    WHERE NOT EXISTS (SELECT FROM service_recipients WHERE recipient_id = $1)
        AND (erased.version IS NULL
             OR ($16 = 0 AND erased.version < 9223372036854775807))
    ON CONFLICT (id_digest) DO NOTHING
    RETURNING version
), saved AS (
    SELECT version FROM updated UNION ALL SELECT version FROM inserted
))sql";
// - (the update alone)
constexpr char kUpdatedOnly[] = R"sql(, saved AS (SELECT version FROM updated))sql";
// - the notes ($17 to $21, NULL for none), which replace the stored ones only when the recipient
//   was saved;
constexpr char kNotesWithIt[] = R"sql(, notes AS (
    INSERT INTO service_conflict_notes AS n (recipient_id, note_recipient_ids, fields,
        incoming_values, existing_values, messages)
    SELECT $1, $17, $18, $19, $20, $21
    WHERE $17 IS NOT NULL AND EXISTS (SELECT FROM saved)
    ON CONFLICT (id_digest) DO UPDATE SET
        recipient_id = EXCLUDED.recipient_id,
        note_recipient_ids = EXCLUDED.note_recipient_ids,
        fields = EXCLUDED.fields,
        incoming_values = EXCLUDED.incoming_values,
        existing_values = EXCLUDED.existing_values,
        messages = EXCLUDED.messages
))sql";
// - and the reply: the version saved, or when nothing was, the stored version, read alongside;
constexpr char kSavedOrStored[] = R"sql(
SELECT version, true FROM saved
UNION ALL
SELECT version, false FROM service_recipients
    WHERE recipient_id = $1 AND NOT EXISTS (SELECT FROM saved))sql";
// - or 0 for an erased id.
constexpr char kOrErased[] = R"sql(
UNION ALL
SELECT 0, false FROM service_erased e
    WHERE e.id_digest = pg_catalog.sha256($1) AND NOT EXISTS (SELECT FROM saved)
        AND NOT EXISTS (SELECT FROM service_recipients WHERE recipient_id = $1)
)sql";
// Most saves replace a stored row, so they run the update alone, which is what costs least to
// start; one that replies nothing found no row, and runs the whole save. The whole save handles
// every case: a first save racing another may see neither row nor free id, and a save that
// waited for a concurrent update may see the version from before it; then the caller runs it
// again.
constexpr auto kSaveSql =
    cols::join(kUpdated, kInsertedOtherwise, kNotesWithIt, kSavedOrStored, kOrErased);
constexpr auto kUpdateSql = cols::join(kUpdated, kUpdatedOnly, kSavedOrStored);
constexpr auto kUpdateMergeSql = cols::join(kUpdated, kUpdatedOnly, kNotesWithIt, kSavedOrStored);
constexpr Statement kSave = {
    .name = "service_save", .sql = kSaveSql.data(), .parameter_types = kSaveTypes};
constexpr Statement kUpdate = {.name = "service_save_update",
                               .sql = kUpdateSql.data(),
                               .parameter_types = std::span(kSaveTypes).first(kFirstNoteParameter)};
constexpr Statement kUpdateMerge = {.name = "service_save_merge_update",
                                    .sql = kUpdateMergeSql.data(),
                                    .parameter_types = kSaveTypes};

constexpr std::array<unsigned, 1> kIdType = {postgres::kByteaOid};
// The recipient as one record of the columns this library reads, named (see find_reply), so that
// a column that a later schema version or an operator adds changes nothing here; beside it, the
// rows of its orders and their active shipments, kept as arrays by the tables' triggers. One
// statement, and so one snapshot: two index probes, however many orders the recipient has.
constexpr Statement kFind = {.name = "service_find_recipient",
                             .sql = R"sql(
SELECT ROW(id_digest, recipient_id, github_id, shopify_customer_id, shopify_order_id,
        discord_username, attr_1, missing_fields, discrepancy_warning, discrepancy_message,
        override_discord_username, version, attr_5, attr_7, attr_8, list_1, list_2),
    l.orders, l.shipments
FROM service_recipients r LEFT JOIN (
    SELECT orders, shipments FROM service_lookups WHERE recipient_id = $1) l ON true
WHERE r.recipient_id = $1
)sql",
                             .parameter_types = kIdType};
static_assert(cols::lists(kFind.sql, "SELECT ROW(", cols::kRecipients));

constexpr std::array<unsigned, 1> kIdsType = {postgres::kByteaArrayOid};
// The same for many ids at once, in one statement and so from one snapshot: each row carries the
// place (from 1) of the id it answers among those given, so that an id given twice is answered
// twice. Each id reaches its rows through the same index probes as a lookup of one (subqueries
// the planner cannot merge into a join of whole tables), whatever the statistics say.
constexpr Statement kFindMany = {.name = "service_find_recipients",
                                 .sql = R"sql(
SELECT ids.n, r.found, l.orders, l.shipments
FROM pg_catalog.unnest($1) WITH ORDINALITY AS ids(id, n) CROSS JOIN LATERAL (
    SELECT ROW(id_digest, recipient_id, github_id, shopify_customer_id, shopify_order_id,
        discord_username, attr_1, missing_fields, discrepancy_warning, discrepancy_message,
        override_discord_username, version, attr_5, attr_7, attr_8, list_1, list_2) AS found
    FROM service_recipients WHERE recipient_id = ids.id OFFSET 0) r
LEFT JOIN LATERAL (
    SELECT orders, shipments FROM service_lookups WHERE recipient_id = ids.id OFFSET 0) l ON true
)sql",
                                 .parameter_types = kIdsType};
static_assert(cols::lists(kFindMany.sql, "    SELECT ROW(", cols::kRecipients));

constexpr auto kSaveNotesTypes = cols::oids_from<1>(cols::kNotes);
// A list of notes is one row of parallel arrays, so that it is replaced whole.
constexpr Statement kSaveNotes = {.name = "service_save_conflict_notes",
                                  .sql = R"sql(
INSERT INTO service_conflict_notes AS n (recipient_id, note_recipient_ids, fields,
    incoming_values, existing_values, messages)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (id_digest) DO UPDATE SET
    recipient_id = EXCLUDED.recipient_id,
    note_recipient_ids = EXCLUDED.note_recipient_ids,
    fields = EXCLUDED.fields,
    incoming_values = EXCLUDED.incoming_values,
    existing_values = EXCLUDED.existing_values,
    messages = EXCLUDED.messages
)sql",
                                  .parameter_types = kSaveNotesTypes};

constexpr Statement kFindNotes = {.name = "service_find_conflict_notes",
                                  .sql = R"sql(
SELECT note_recipient_ids, fields, incoming_values, existing_values, messages
FROM service_conflict_notes
WHERE recipient_id = $1
)sql",
                                  .parameter_types = kIdType};

// The lock of the lookups' copy, which the triggers of orders and shipments take before they
// rewrite it: an erasure takes it before any row lock, as a batch does, so that the two never
// deadlock.
constexpr Statement kLockLookups = {
    .name = "service_lock_lookups", .sql = "SELECT service_lock_lookups()", .parameter_types = {}};

// An erasure is two statements of one transaction, sent together, after that lock. The first
// locks what the erasure will remove: the recipient's row and its notes' (in the order a save
// takes them, so that the two never deadlock) and the shipments of its order ids (in the order
// added, so that two erasures never deadlock). A save or erasure of the same id, or an erasure
// sharing an order id, that came first has then committed or rolled back, and the second statement,
// which sees what committed before it began, judges and removes everything at once.
constexpr Statement kEraseLock = {.name = "service_erase_lock",
                                  .sql = R"sql(
WITH recipient AS (
    SELECT FROM service_recipients WHERE recipient_id = $1 FOR UPDATE
), notes AS (
    SELECT FROM service_conflict_notes WHERE recipient_id = $1 FOR UPDATE
), shipments AS (
    SELECT FROM service_shipments s
    WHERE s.order_id IN (SELECT o.order_id FROM service_orders o WHERE o.recipient_id = $1)
    ORDER BY s.seq
    FOR UPDATE OF s
)
SELECT (SELECT pg_catalog.count(*) FROM recipient) + (SELECT pg_catalog.count(*) FROM notes)
    + (SELECT pg_catalog.count(*) FROM shipments)
)sql",
                                  .parameter_types = kIdType};

// Everything of one id in one statement. All parts see one snapshot, in which the recipient's
// own orders still stand: a shipment stays while an order of another recipient carries its order
// id.
constexpr Statement kErase = {.name = "service_erase_recipient",
                              .sql = R"sql(
WITH recipient AS (
    DELETE FROM service_recipients WHERE recipient_id = $1
    RETURNING version
), erased AS (
    INSERT INTO service_erased AS e (id_digest, version)
    SELECT pg_catalog.sha256($1), version FROM recipient
    ON CONFLICT (id_digest) DO UPDATE SET version = GREATEST(e.version, EXCLUDED.version)
), notes AS (
    DELETE FROM service_conflict_notes WHERE recipient_id = $1
    RETURNING 1
), orders AS (
    DELETE FROM service_orders WHERE recipient_id = $1 RETURNING order_id
), shipments AS (
    DELETE FROM service_shipments s
    WHERE s.order_id IN (SELECT order_id FROM orders)
        AND NOT EXISTS (SELECT FROM service_orders o
                        WHERE o.order_id = s.order_id AND o.recipient_id <> $1)
    RETURNING 1
)
SELECT (SELECT pg_catalog.count(*) FROM recipient) + (SELECT pg_catalog.count(*) FROM notes)
    + (SELECT pg_catalog.count(*) FROM orders) + (SELECT pg_catalog.count(*) FROM shipments)
)sql",
                              .parameter_types = kIdType};

constexpr Statement kPing = {.name = "service_ping", .sql = "SELECT 1", .parameter_types = {}};

constexpr std::array kStatements = {kSave,      kUpdate,    kUpdateMerge, kFind,
                                    kFindMany,  kSaveNotes, kFindNotes,   kLockLookups,
                                    kEraseLock, kErase,     kPing};

// The statements' column lists and parameters, as the tables' description has them.
consteval bool save_assigns_every_written_column() {
    std::size_t number = 1;
    for (const cols::Column& column : cols::kRecipients) {
        if (not_written(column.name)) {
            continue;
        }
        if (column.name != "recipient_id" && !cols::assigns(kSave.sql, column.name, number)) {
            return false;
        }
        ++number;
    }
    return cols::assigns(kSave.sql, "version", kExpectedParameter + 1);
}
static_assert(cols::lists(kSave.sql, "INSERT INTO service_recipients (", cols::kRecipients,
                          {cols::kDigest.name}));
static_assert(save_assigns_every_written_column());
static_assert(cols::lists(kSave.sql, "INSERT INTO service_conflict_notes AS n (", cols::kNotes,
                          {cols::kDigest.name}));
static_assert(cols::lists(kSaveNotes.sql, "INSERT INTO service_conflict_notes AS n (", cols::kNotes,
                          {cols::kDigest.name}));
static_assert(cols::lists(kFindNotes.sql, "SELECT ", cols::kNotes,
                          {cols::kDigest.name, "recipient_id"}, "FROM service_conflict_notes"));

// One transaction (the statements of one plain query string): the sizes of the orders, the
// shipments and the lookups' copy (which the tables' triggers rewrite for the recipients each
// batch touches) as the planner last saw them, the last order's place, the batch's shipments and
// then its orders (whose trigger so rewrites a recipient with the shipments its new orders bring
// at once), and then a share lock on the shipments of every order id the batch's orders carry. The
// lock is what an erasure of another recipient sharing such an order id takes first: whichever
// comes second waits, so an erasure never removes a shipment that an order added beside it carries
// (it sees that order once it may go on), and a batch that waited finds removed what went before
// it. Each order reaches its shipments through their index, whatever statistics the server has. The
// sizes say afterwards whether statistics are due.
constexpr const char* kAddOrders = R"sql(
SELECT reltuples FROM pg_catalog.pg_class
    WHERE oid OPERATOR(pg_catalog.=) 'service_orders'::pg_catalog.regclass::pg_catalog.oid;
SELECT reltuples FROM pg_catalog.pg_class
    WHERE oid OPERATOR(pg_catalog.=) 'service_shipments'::pg_catalog.regclass::pg_catalog.oid;
SELECT reltuples FROM pg_catalog.pg_class
    WHERE oid OPERATOR(pg_catalog.=) 'service_lookups'::pg_catalog.regclass::pg_catalog.oid;
SELECT pg_catalog.set_config('service.orders_before',
    (SELECT coalesce(pg_catalog.max(seq), 0) FROM service_orders)::pg_catalog.text, true);
COPY service_shipments (shipment_id, order_id, shipment_text, shipment_text_1,
    shipment_text_2, active, shipment_value) FROM STDIN (FORMAT binary);
COPY service_orders (order_id, recipient_id, order_text_1, order_text_2, order_list,
    order_value) FROM STDIN (FORMAT binary);
SELECT pg_catalog.count(*)
FROM service_orders o CROSS JOIN LATERAL (
    SELECT FROM service_shipments s WHERE s.order_id OPERATOR(pg_catalog.=) o.order_id
    OFFSET 0 FOR KEY SHARE OF s) carried
WHERE o.seq OPERATOR(pg_catalog.>)
    pg_catalog.current_setting('service.orders_before')::pg_catalog.int8
)sql";
static_assert(cols::lists(kAddOrders, "COPY service_orders (", cols::kOrders, {cols::kSeq.name}));
static_assert(cols::lists(kAddOrders, "COPY service_shipments (", cols::kShipments,
                          {cols::kSeq.name}));

// A row's place in a COPY of `table`, whose first column (`seq`) the table generates.
template <std::size_t N>
consteval std::size_t copied(const std::array<cols::Column, N>& table, std::string_view name) {
    return cols::at(table, name) - cols::at(table, cols::kSeq.name) - 1;
}

Field field(const std::string& text) {
    return text;
}
Field field(const std::optional<std::string>& text) {
    return text ? Field(*text) : Field();
}

Rows rows_of(const Result& result) {
    Rows rows{.columns = static_cast<std::size_t>(result.columns()), .fields = {}};
    rows.fields.reserve(static_cast<std::size_t>(result.rows()) * rows.columns);
    for (int row = 0; row < result.rows(); ++row) {
        for (int column = 0; column < result.columns(); ++column) {
            rows.fields.push_back(result.value(row, column));
        }
    }
    return rows;
}

}  // namespace

PostgresRecipientRepository::PostgresRecipientRepository(std::unique_ptr<Session> session) noexcept
    : session_(std::move(session)) {}
PostgresRecipientRepository::PostgresRecipientRepository(
    PostgresRecipientRepository&& other) noexcept = default;
PostgresRecipientRepository& PostgresRecipientRepository::operator=(
    PostgresRecipientRepository&& other) noexcept = default;
PostgresRecipientRepository::~PostgresRecipientRepository() = default;

std::expected<PostgresRecipientRepository, PostgresError> PostgresRecipientRepository::connect(
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value.
    std::string_view conninfo, PostgresOptions options) {
    if (auto refused = postgres::out_of_range("connect", "timeout", options.timeout)) {
        return std::unexpected(std::move(*refused));
    }
    return connect_by(conninfo, options, Deadline::after(options.timeout));
}

std::expected<PostgresRecipientRepository, PostgresError> PostgresRecipientRepository::connect_by(
    std::string_view conninfo, const PostgresOptions& options, const Deadline& deadline) {
    constexpr std::string_view kWhat = "connect";
    auto session = Session::make(kWhat, conninfo, options, kStatements);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    auto opened = session->open(deadline);
    if (!opened) {
        return std::unexpected(error_of(kWhat, opened.error()));
    }
    auto located = postgres::schema::locate(*opened, deadline);
    if (!located) {
        return std::unexpected(error_of(kWhat, located.error()));
    }
    std::optional<postgres::schema::Location>& found = *located;
    if (!found) {
        return std::unexpected(error_of(kWhat, postgres::schema::not_found(*opened, deadline)));
    }
    if (auto refused = postgres::schema::refusal(*found)) {
        return std::unexpected(error_of(kWhat, *refused));
    }
    if (auto prepared = session->prepare(*opened, deadline); !prepared) {
        return std::unexpected(error_of(kWhat, prepared.error()));
    }
    session->adopt(std::move(*opened), std::move(found->schema));
    return PostgresRecipientRepository(std::make_unique<Session>(std::move(*session)));
}

namespace {

// A connection for migrate, migration_plan or status, opened within the call's deadline (one
// `options.timeout` from the start), and the migration's own bounds.
struct Opened {
    Connection connection;
    Deadline deadline;
    postgres::schema::Migration migration;
};
std::expected<Opened, PostgresError> open_for(std::string_view what, std::string_view conninfo,
                                              PostgresOptions options) {
    auto session = Session::make(what, conninfo, options, {});
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    if (auto refused =
            postgres::out_of_range(what, "migration_timeout", options.migration_timeout)) {
        return std::unexpected(std::move(*refused));
    }
    const Deadline deadline = session->deadline();
    auto opened = session->open(deadline);
    if (!opened) {
        return std::unexpected(error_of(what, opened.error()));
    }
    return Opened{
        .connection = std::move(*opened),
        .deadline = deadline,
        .migration = {.deadline = Deadline::after(options.migration_timeout),
                      .lock_wait = std::min(options.timeout, std::chrono::milliseconds(500)),
                      .statement_timeout = options.timeout,
                      .progress = std::move(options.on_migration_progress)}};
}

}  // namespace

std::expected<void, PostgresError> PostgresRecipientRepository::migrate(std::string_view conninfo,
                                                                        PostgresOptions options) {
    constexpr std::string_view kWhat = "migrate";
    auto opened = open_for(kWhat, conninfo, std::move(options));
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    if (auto made = postgres::schema::migrate(opened->connection, opened->migration); !made) {
        return std::unexpected(error_of(kWhat, made.error()));
    }
    return {};
}

std::expected<std::string, PostgresError> PostgresRecipientRepository::migration_plan(
    std::string_view conninfo, PostgresOptions options) {
    constexpr std::string_view kWhat = "migration_plan";
    auto opened = open_for(kWhat, conninfo, std::move(options));
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    auto planned = postgres::schema::plan(opened->connection, opened->deadline);
    if (!planned) {
        return std::unexpected(error_of(kWhat, planned.error()));
    }
    return std::move(*planned);
}

std::expected<PostgresStoreStatus, PostgresError> PostgresRecipientRepository::status(
    std::string_view conninfo, PostgresOptions options) {
    constexpr std::string_view kWhat = "status";
    auto opened = open_for(kWhat, conninfo, std::move(options));
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    Connection& connection = opened->connection;
    const Deadline deadline = opened->deadline;
    PostgresStoreStatus status;
    status.library_version = postgres::schema::kVersion;
    auto server = connection.run(
        "SELECT pg_catalog.current_setting('search_path'), "
        "pg_catalog.current_setting('transaction_read_only')",
        deadline);
    if (!server) {
        return std::unexpected(error_of(kWhat, server.error()));
    }
    if (server->size() == 1 && (*server)[0].rows() == 1 && (*server)[0].columns() == 2) {
        const Field path = (*server)[0].value(0, 0);
        const Field read_only = (*server)[0].value(0, 1);
        status.search_path = path ? std::string(*path) : std::string();
        status.accepts_writes = read_only && *read_only == "off" && !connection.in_recovery();
    }
    auto located = postgres::schema::locate(connection, deadline);
    if (!located && located.error().cause != Failure::Cause::Schema) {
        return std::unexpected(error_of(kWhat, located.error()));
    }
    if (!located) {
        status.refusal = std::move(located.error().reason);
    } else if (const std::optional<postgres::schema::Location>& found = *located; !found) {
        status.refusal = postgres::schema::not_found(connection, deadline).reason;
    } else {
        status.schema = found->schema;
        status.version = found->version;
        status.oldest_version = found->oldest;
        if (auto refused = postgres::schema::refusal(*found)) {
            status.refusal = std::move(refused->reason);
        }
    }
    return status;
}

namespace {

// The five parallel arrays that hold a list of notes.
// PostgreSQL's limit for one field, 1 GiB. Every text, list item and id is measured against it
// before anything is encoded or sent, so that no length is ever cut to fit a 32-bit field of
// the wire formats, and so are the arrays they are encoded into.
constexpr std::size_t kFieldLimit = std::size_t{1} << 30U;

bool too_long(std::string_view value) {
    return value.size() > kFieldLimit;
}
bool too_long(const std::string& value) {
    return too_long(std::string_view(value));
}
bool too_long(const std::optional<std::string>& value) {
    return value && too_long(*value);
}
bool too_long(const std::vector<std::string>& values) {
    return std::ranges::any_of(values, [](const std::string& value) { return too_long(value); });
}

// The refusal of a value too long for the server, naming the operation and the field. Nothing
// was sent.
PostgresError refused_as_too_long(std::string_view what, std::string_view field) {
    std::string message(what);
    message.append(": ").append(field).append(
        " is longer than 1 GiB, PostgreSQL's limit for one field; nothing was sent");
    return {ServiceError::Kind::Unavailable, std::move(message), PostgresError::Remedy::None};
}

// The first of `record`'s fields that is too long, by its column's name.
std::optional<std::string_view> too_long_field(const sync::MergedRecipient& r) {
    const std::pair<std::string_view, bool> fields[] = {
        {"recipient_id", too_long(r.recipient_id)},
        {"github_id", too_long(r.github_id)},
        {"shopify_customer_id", too_long(r.shopify_customer_id)},
        {"shopify_order_id", too_long(r.shopify_order_id)},
        {"discord_username", too_long(r.discord_username)},
        {"attr_1", too_long(r.attr_1)},
        {"missing_fields", too_long(r.missing_fields)},
        {"discrepancy_message", too_long(r.discrepancy.message)},
        {"override_discord_username", too_long(r.manual_overrides.discord_username)},
        {"attr_5", too_long(r.attr_5)},
        {"attr_7", too_long(r.attr_7)},
        {"attr_8", too_long(r.attr_8)},
        {"list_1", too_long(r.list_1)},
        {"list_2", too_long(r.list_2)},
    };
    for (const auto& [name, refused] : fields) {
        if (refused) {
            return name;
        }
    }
    return std::nullopt;
}
std::optional<std::string_view> too_long_field(const sync::ConflictNote& note) {
    if (too_long(note.recipient_id)) {
        return "note_recipient_ids";
    }
    if (too_long(note.field)) {
        return "fields";
    }
    if (too_long(note.incoming_value)) {
        return "incoming_values";
    }
    if (too_long(note.existing_value)) {
        return "existing_values";
    }
    if (too_long(note.message)) {
        return "messages";
    }
    return std::nullopt;
}
std::optional<std::string_view> too_long_field(const StoredOrder& order) {
    if (too_long(order.order_id)) {
        return "order_id";
    }
    if (too_long(order.recipient_id)) {
        return "recipient_id";
    }
    if (too_long(order.order_text_1)) {
        return "order_text_1";
    }
    if (too_long(order.order_text_2)) {
        return "order_text_2";
    }
    if (too_long(order.order_list)) {
        return "order_list";
    }
    return std::nullopt;
}
std::optional<std::string_view> too_long_field(const StoredShipment& shipment) {
    const std::pair<std::string_view, bool> fields[] = {
        {"shipment_id", too_long(shipment.shipment_id)},
        {"order_id", too_long(shipment.order_id)},
        {"shipment_text", too_long(shipment.shipment_text)},
        {"shipment_text_1", too_long(shipment.shipment_text_1)},
        {"shipment_text_2", too_long(shipment.shipment_text_2)},
    };
    for (const auto& [name, refused] : fields) {
        if (refused) {
            return name;
        }
    }
    return std::nullopt;
}
// The first of `items` with a field too long, named as "an order's order_id".
template <typename Item>
std::optional<std::string> too_long_item(const std::vector<Item>& items, std::string_view kind) {
    for (const Item& item : items) {
        if (const auto name = too_long_field(item)) {
            return std::string(kind) + "'s " + std::string(*name);
        }
    }
    return std::nullopt;
}

// A note array's place among the five, by its column.
consteval std::size_t note_array(std::string_view name) {
    return cols::at(cols::kNotes, name) - kFirstNoteColumn;
}

// The five arrays, or the name of the first that a note's text, or the array itself, makes too
// long.
std::expected<std::array<std::string, kNoteArrays>, std::string> note_arrays(
    const std::vector<sync::ConflictNote>& notes) {
    if (auto refused = too_long_item(notes, "a note")) {
        return std::unexpected(std::move(*refused));
    }
    std::vector<Field> ids;
    std::vector<Field> fields;
    std::vector<Field> incoming;
    std::vector<Field> existing;
    std::vector<Field> messages;
    for (std::vector<Field>* column : {&ids, &fields, &incoming, &existing, &messages}) {
        column->reserve(notes.size());
    }
    for (const sync::ConflictNote& note : notes) {
        ids.emplace_back(note.recipient_id);
        fields.emplace_back(note.field);
        incoming.push_back(field(note.incoming_value));
        existing.push_back(field(note.existing_value));
        messages.emplace_back(note.message);
    }
    std::array<std::string, kNoteArrays> arrays;
    arrays[note_array("note_recipient_ids")] = postgres::encode_bytea_array(ids);
    arrays[note_array("fields")] = postgres::encode_bytea_array(fields);
    arrays[note_array("incoming_values")] = postgres::encode_bytea_array(incoming);
    arrays[note_array("existing_values")] = postgres::encode_bytea_array(existing);
    arrays[note_array("messages")] = postgres::encode_bytea_array(messages);
    for (std::size_t i = 0; i < kNoteArrays; ++i) {
        if (too_long(arrays[i])) {
            return std::unexpected(std::string(cols::kNotes[kFirstNoteColumn + i].name));
        }
    }
    return arrays;
}

// How often a save is run when it keeps meeting concurrent changes of its id.
constexpr int kSaveRuns = 3;

// Runs the save statement; `notes` are NULL for a save of the recipient alone.
std::expected<std::int64_t, SaveError> save(Session* session, std::string_view what,
                                            const sync::MergedRecipient& recipient,
                                            std::int64_t expected_version,
                                            const std::array<std::string, kNoteArrays>* notes) {
    if (session == nullptr) {
        return std::unexpected(SaveError(moved_from(what)));
    }
    if (const auto refused = too_long_field(recipient)) {
        return std::unexpected(SaveError(refused_as_too_long(what, *refused)));
    }
    // The call's time starts now, its parameters' encoding included.
    const Deadline deadline = session->deadline();
    const std::string_view effect = notes != nullptr
                                        ? "the recipient and its notes may have been stored"
                                        : "the recipient may have been stored";
    const std::string missing_fields = postgres::encode_bytea_array(recipient.missing_fields);
    const std::string warning = postgres::encode_bool(recipient.discrepancy.warning);
    const std::string list_1 = postgres::encode_bytea_array(recipient.list_1);
    const std::string list_2 = postgres::encode_bytea_array(recipient.list_2);
    for (const auto& [name, list] :
         {std::pair<std::string_view, const std::string*>{"missing_fields", &missing_fields},
          {"list_1", &list_1},
          {"list_2", &list_2}}) {
        if (too_long(*list)) {
            return std::unexpected(SaveError(refused_as_too_long(what, name)));
        }
    }
    const std::string expected = postgres::encode_int64(expected_version);
    const auto note = [&](std::size_t i) {
        return notes != nullptr ? Field((*notes)[i]) : Field();
    };
    std::array<Field, kSaveParameters> parameters{};
    parameters[written("recipient_id")] = field(recipient.recipient_id);
    parameters[written("github_id")] = field(recipient.github_id);
    parameters[written("shopify_customer_id")] = field(recipient.shopify_customer_id);
    parameters[written("shopify_order_id")] = field(recipient.shopify_order_id);
    parameters[written("discord_username")] = field(recipient.discord_username);
    parameters[written("attr_1")] = field(recipient.attr_1);
    parameters[written("missing_fields")] = missing_fields;
    parameters[written("discrepancy_warning")] = warning;
    parameters[written("discrepancy_message")] = field(recipient.discrepancy.message);
    parameters[written("override_discord_username")] =
        field(recipient.manual_overrides.discord_username);
    parameters[written("attr_5")] = field(recipient.attr_5);
    parameters[written("attr_7")] = field(recipient.attr_7);
    parameters[written("attr_8")] = field(recipient.attr_8);
    parameters[written("list_1")] = list_1;
    parameters[written("list_2")] = list_2;
    parameters[kExpectedParameter] = expected;
    for (std::size_t i = 0; i < kNoteArrays; ++i) {
        parameters[kFirstNoteParameter + i] = note(i);
    }
    // Only a stored row can hold a version above 0.
    bool updating = expected_version > 0;
    for (int run = 0; run < kSaveRuns;) {
        const Statement& statement = !updating ? kSave : notes != nullptr ? kUpdateMerge : kUpdate;
        const std::span<const Field> sent =
            std::span(parameters).first(statement.parameter_types.size());
        auto result = session->execute(statement, sent, false, deadline);
        if (!result) {
            return std::unexpected(SaveError(error_of(what, result.error(), effect)));
        }
        const auto outcome = postgres::decode_save(rows_of(*result));
        if (!outcome) {
            return std::unexpected(SaveError(unreadable(what)));
        }
        const std::optional<postgres::SaveOutcome>& judged = *outcome;
        if (!judged) {
            // No row replied: the update alone found none, and hands over to the whole save
            // (which is what counts as a run); or the whole save raced a first save of the id.
            run += updating ? 0 : 1;
            updating = false;
            continue;
        }
        ++run;
        const postgres::SaveOutcome& saved = *judged;
        if (saved.accepted) {
            return saved.version;
        }
        // Refused while the row held the expected version: the row was updated after this
        // statement's snapshot, while it waited for the updater. The next run sees it as it is.
        if (saved.version == expected_version &&
            saved.version != std::numeric_limits<std::int64_t>::max()) {
            continue;
        }
        return std::unexpected(
            SaveError(VersionConflict{.expected = expected_version, .actual = saved.version}));
    }
    return std::unexpected(SaveError(PostgresError(
        ServiceError::Kind::Conflict,
        std::string(what) + ": concurrent saves of this id kept changing it; nothing was stored",
        PostgresError::Remedy::RetryLater)));
}

// A lookup's reply and the deadline of its call, which decoding the reply is part of.
struct Looked {
    Result result;
    Deadline deadline;
};

// Runs a lookup of one id; the caller decodes the reply.
std::expected<Looked, PostgresError> lookup(Session* session, std::string_view what,
                                            const Statement& statement, std::string_view id) {
    if (session == nullptr) {
        return std::unexpected(moved_from(what));
    }
    if (too_long(id)) {
        return std::unexpected(refused_as_too_long(what, "recipient_id"));
    }
    const Deadline deadline = session->deadline();
    const std::array<Field, 1> parameters = {id};
    auto result = session->execute(statement, parameters, true, deadline);
    if (!result) {
        return std::unexpected(error_of(what, result.error()));
    }
    return Looked{.result = std::move(*result), .deadline = deadline};
}

// A read is never reported successful past its deadline, however late in the call it passed.
PostgresError read_too_late(std::string_view what, Deadline deadline) {
    return error_of(
        what, postgres::Failure{
                  .cause = postgres::Failure::Cause::TimedOut,
                  .reason = "timed out after " + std::to_string(deadline.budget.count()) + " ms"});
}

}  // namespace

namespace {

std::expected<std::int64_t, SaveError> save_merge_on(Session* session,
                                                     const sync::MergeResult& result,
                                                     std::int64_t expected_version) {
    const auto notes = note_arrays(result.conflict_notes);
    if (!notes) {
        return std::unexpected(SaveError(refused_as_too_long("save_merge", notes.error())));
    }
    return save(session, "save_merge", result.recipient, expected_version, &*notes);
}

}  // namespace

namespace {

std::expected<void, PostgresError> save_notes_on(Session* session, std::string_view recipient_id,
                                                 const std::vector<sync::ConflictNote>& notes) {
    constexpr std::string_view kWhat = "save_conflict_notes";
    if (session == nullptr) {
        return std::unexpected(moved_from(kWhat));
    }
    const Deadline deadline = session->deadline();
    if (too_long(recipient_id)) {
        return std::unexpected(refused_as_too_long(kWhat, "recipient_id"));
    }
    const auto made = note_arrays(notes);
    if (!made) {
        return std::unexpected(refused_as_too_long(kWhat, made.error()));
    }
    const std::array<std::string, kNoteArrays>& arrays = *made;
    // The id, then the arrays in the table's order.
    std::array<Field, 1 + kNoteArrays> parameters{};
    parameters[0] = recipient_id;
    for (std::size_t i = 0; i < kNoteArrays; ++i) {
        parameters[1 + i] = arrays[i];
    }
    auto result = session->execute(kSaveNotes, parameters, false, deadline);
    if (!result) {
        return std::unexpected(error_of(kWhat, result.error(), "the notes may have been stored"));
    }
    return {};
}

}  // namespace

namespace {

std::expected<std::optional<StoredRecipient>, PostgresError> find_recipient_on(
    Session* session, std::string_view recipient_id) {
    constexpr std::string_view kWhat = "find_recipient";
    auto looked = lookup(session, kWhat, kFind, recipient_id);
    if (!looked) {
        return std::unexpected(std::move(looked.error()));
    }
    auto found = postgres::decode_find(rows_of(looked->result), looked->deadline.at);
    looked->result = Result(nullptr);  // freed within the call's time, before it is judged
    if (looked->deadline.passed() || (!found && found.error().late)) {
        return std::unexpected(read_too_late(kWhat, looked->deadline));
    }
    if (!found) {
        return std::unexpected(unreadable(kWhat));
    }
    return std::move(*found);
}

}  // namespace

namespace {

std::expected<std::vector<std::optional<StoredRecipient>>, PostgresError> find_recipients_on(
    Session* session, std::span<const std::string_view> recipient_ids) {
    constexpr std::string_view kWhat = "find_recipients";
    if (session == nullptr) {
        return std::unexpected(moved_from(kWhat));
    }
    std::vector<std::optional<StoredRecipient>> found;
    if (recipient_ids.empty()) {
        return found;
    }
    if (std::ranges::any_of(recipient_ids, [](std::string_view id) { return too_long(id); })) {
        return std::unexpected(refused_as_too_long(kWhat, "recipient_id"));
    }
    const Deadline deadline = session->deadline();
    std::vector<Field> items(recipient_ids.begin(), recipient_ids.end());
    const std::string ids = postgres::encode_bytea_array(items);
    if (too_long(ids)) {
        return std::unexpected(refused_as_too_long(kWhat, "recipient_ids"));
    }
    const std::array<Field, 1> parameters = {ids};
    auto result = session->execute(kFindMany, parameters, true, deadline);
    if (!result) {
        return std::unexpected(error_of(kWhat, result.error()));
    }
    // Each id's row, by its place among those given, as a lookup of it alone answers; a stored
    // id has one, an unknown one none.
    namespace part = postgres::find_reply;
    const std::size_t count = recipient_ids.size();
    std::vector<postgres::Rows> replies(count,
                                        postgres::Rows{.columns = part::kColumns, .fields = {}});
    for (int row = 0; row < result->rows(); ++row) {
        const Field place = result->value(row, 0);
        const std::optional<std::int64_t> n = place ? postgres::decode_int64(*place) : std::nullopt;
        if (result->columns() != 1 + part::kColumns || !n || *n < 1 ||
            static_cast<std::uint64_t>(*n) > count) {
            return std::unexpected(unreadable(kWhat));
        }
        std::vector<Field>& fields = replies[static_cast<std::size_t>(*n - 1)].fields;
        if (!fields.empty()) {
            return std::unexpected(unreadable(kWhat));
        }
        for (std::size_t column = 1; column <= part::kColumns; ++column) {
            fields.push_back(result->value(row, static_cast<int>(column)));
        }
    }
    found.reserve(count);
    for (const postgres::Rows& reply : replies) {
        auto one = postgres::decode_find(reply, deadline.at);
        if (!one && one.error().late) {
            return std::unexpected(read_too_late(kWhat, deadline));
        }
        if (!one) {
            return std::unexpected(unreadable(kWhat));
        }
        found.push_back(std::move(*one));
    }
    replies.clear();
    *result = Result(nullptr);  // freed within the call's time, before it is judged
    if (deadline.passed()) {
        return std::unexpected(read_too_late(kWhat, deadline));
    }
    return found;
}

std::expected<std::optional<std::vector<sync::ConflictNote>>, PostgresError> find_notes_on(
    Session* session, std::string_view recipient_id) {
    constexpr std::string_view kWhat = "find_conflict_notes";
    auto looked = lookup(session, kWhat, kFindNotes, recipient_id);
    if (!looked) {
        return std::unexpected(std::move(looked.error()));
    }
    auto notes = postgres::decode_notes(rows_of(looked->result));
    looked->result = Result(nullptr);
    if (looked->deadline.passed()) {
        return std::unexpected(read_too_late(kWhat, looked->deadline));
    }
    if (!notes) {
        return std::unexpected(unreadable(kWhat));
    }
    return std::move(*notes);
}

}  // namespace

namespace {

std::expected<bool, PostgresError> erase_on(Session* session, std::string_view recipient_id) {
    constexpr std::string_view kWhat = "erase_recipient";
    if (session == nullptr) {
        return std::unexpected(moved_from(kWhat));
    }
    if (too_long(recipient_id)) {
        return std::unexpected(refused_as_too_long(kWhat, "recipient_id"));
    }
    const std::array<Field, 1> parameters = {recipient_id};
    const std::array<postgres::Connection::Call, 3> calls = {
        postgres::Connection::Call{.statement = &kLockLookups, .parameters = {}},
        postgres::Connection::Call{.statement = &kEraseLock, .parameters = parameters},
        postgres::Connection::Call{.statement = &kErase, .parameters = parameters}};
    auto results = session->transaction(calls, session->deadline());
    if (!results) {
        return std::unexpected(
            error_of(kWhat, results.error(), "the recipient's data may have been erased"));
    }
    if (results->size() != calls.size()) {
        return std::unexpected(unreadable(kWhat));
    }
    const auto removed = postgres::decode_count(rows_of(results->back()));
    if (!removed) {
        return std::unexpected(unreadable(kWhat));
    }
    return *removed > 0;
}

}  // namespace

namespace {

std::expected<void, PostgresError> ping_on(Session* session) {
    constexpr std::string_view kWhat = "ping";
    if (session == nullptr) {
        return std::unexpected(moved_from(kWhat));
    }
    auto result = session->execute(kPing, {}, true, session->deadline());
    if (!result) {
        return std::unexpected(error_of(kWhat, result.error()));
    }
    return {};
}

}  // namespace

namespace {

// Whether the planner should be told about a table that held `before` rows (as it last
// counted them; negative when it never did) and has `added` more: statistics are missing, or
// the batch is a large share of what it knows.
bool worth_analysing(const std::vector<Result>& sizes, std::size_t index, std::size_t added) {
    if (added == 0 || sizes.size() <= index || sizes[index].rows() != 1) {
        return false;
    }
    const Field value = sizes[index].value(0, 0);
    const double before = value ? std::strtod(std::string(*value).c_str(), nullptr) : -1.0;
    return before < 0 || static_cast<double>(added) * 10.0 >= before;
}

}  // namespace

namespace {

std::expected<void, PostgresError> add_orders_on(Session* session,
                                                 const std::vector<StoredOrder>& orders,
                                                 const std::vector<StoredShipment>& shipments) {
    constexpr std::string_view kWhat = "add_orders";
    constexpr std::string_view kEffect = "the batch may have been stored";
    if (session == nullptr) {
        return std::unexpected(moved_from(kWhat));
    }
    if (orders.empty() && shipments.empty()) {
        return {};
    }
    for (auto refused :
         {too_long_item(orders, "an order"), too_long_item(shipments, "a shipment")}) {
        if (refused) {
            return std::unexpected(refused_as_too_long(kWhat, *refused));
        }
    }
    // The call's time starts now: encoding a large batch is part of it.
    const Deadline deadline = session->deadline();
    std::string order_rows(postgres::copy_header());
    for (const StoredOrder& order : orders) {
        const std::string list = postgres::encode_bytea_array(order.order_list);
        if (too_long(list)) {
            return std::unexpected(refused_as_too_long(kWhat, "an order's order_list"));
        }
        const std::string value = postgres::encode_int64(order.order_value);
        std::array<Field, cols::kOrders.size() - 1> row{};
        row[copied(cols::kOrders, "order_id")] = order.order_id;
        row[copied(cols::kOrders, "recipient_id")] = order.recipient_id;
        row[copied(cols::kOrders, "order_text_1")] = field(order.order_text_1);
        row[copied(cols::kOrders, "order_text_2")] = field(order.order_text_2);
        row[copied(cols::kOrders, "order_list")] = list;
        row[copied(cols::kOrders, "order_value")] = value;
        postgres::put_copy_row(order_rows, row);
    }
    order_rows.append(postgres::copy_trailer());
    std::string shipment_rows(postgres::copy_header());
    for (const StoredShipment& shipment : shipments) {
        const std::string active = postgres::encode_bool(shipment.active);
        const std::string value = postgres::encode_int64(shipment.shipment_value);
        std::array<Field, cols::kShipments.size() - 1> row{};
        row[copied(cols::kShipments, "shipment_id")] = shipment.shipment_id;
        row[copied(cols::kShipments, "order_id")] = shipment.order_id;
        row[copied(cols::kShipments, "shipment_text")] = shipment.shipment_text;
        row[copied(cols::kShipments, "shipment_text_1")] = field(shipment.shipment_text_1);
        row[copied(cols::kShipments, "shipment_text_2")] = field(shipment.shipment_text_2);
        row[copied(cols::kShipments, "active")] = active;
        row[copied(cols::kShipments, "shipment_value")] = value;
        postgres::put_copy_row(shipment_rows, row);
    }
    shipment_rows.append(postgres::copy_trailer());

    auto conn = session->ready(deadline);
    if (!conn) {
        return std::unexpected(error_of(kWhat, conn.error()));
    }
    Connection& connection = **conn;
    // One plain query string is one transaction, so no reader sees part of the batch, and a
    // failure anywhere leaves nothing behind. It commits once the server has the last row.
    const std::array<std::string_view, 2> data = {shipment_rows, order_rows};
    auto added = connection.run(kAddOrders, deadline, data);
    if (!added) {
        return std::unexpected(error_of(kWhat, added.error(), kEffect));
    }
    // After the commit, never inside it: a planner that has no statistics yet, or whose picture
    // is off by a tenth, is told, while a batch into a large table costs no ANALYZE. A role
    // that does not own the tables cannot analyse them, and nothing depends on it.
    std::string analyse;
    for (const auto& [index, count, table] :
         {std::tuple{std::size_t{0}, orders.size(), "service_orders"},
          std::tuple{std::size_t{1}, shipments.size(), "service_shipments"},
          // at most a row of the lookups' copy per order
          std::tuple{std::size_t{2}, orders.size(), "service_lookups"}}) {
        if (worth_analysing(*added, index, count)) {
            analyse.append(analyse.empty() ? "ANALYZE " : ", ").append(table);
        }
    }
    if (!analyse.empty() && connection.usable()) {
        static_cast<void>(connection.run(analyse.c_str(), deadline));
    }
    return {};
}

}  // namespace

namespace {

// Runs `call` on `session` and tells the session's on_call of it, once, whatever it returned.
template <typename Call>
auto reported(Session* session, std::string_view operation, Call&& call) {
    const auto start = postgres::Clock::now();
    const std::uint64_t before = session != nullptr ? session->round_trips() : 0;
    auto result = std::forward<Call>(call)();
    if (session != nullptr) {
        postgres::report(session->on_call(), operation, start, session->round_trips() - before,
                         result);
    }
    return result;
}

}  // namespace

std::expected<std::int64_t, SaveError> PostgresRecipientRepository::save_recipient(
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the record over.
    sync::MergedRecipient recipient, std::int64_t expected_version) {
    return reported(session_.get(), "save_recipient", [&] {
        return save(session_.get(), "save_recipient", recipient, expected_version, nullptr);
    });
}

std::expected<std::int64_t, SaveError> PostgresRecipientRepository::save_merge(
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the merge over.
    sync::MergeResult result, std::int64_t expected_version) {
    return reported(session_.get(), "save_merge",
                    [&] { return save_merge_on(session_.get(), result, expected_version); });
}

std::expected<void, PostgresError> PostgresRecipientRepository::save_conflict_notes(
    std::string_view recipient_id,
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the notes over.
    std::vector<sync::ConflictNote> notes) {
    return reported(session_.get(), "save_conflict_notes",
                    [&] { return save_notes_on(session_.get(), recipient_id, notes); });
}

std::expected<std::optional<StoredRecipient>, PostgresError>
PostgresRecipientRepository::find_recipient(std::string_view recipient_id) {
    return reported(session_.get(), "find_recipient",
                    [&] { return find_recipient_on(session_.get(), recipient_id); });
}

std::expected<std::vector<std::optional<StoredRecipient>>, PostgresError>
PostgresRecipientRepository::find_recipients(std::span<const std::string_view> recipient_ids) {
    return reported(session_.get(), "find_recipients",
                    [&] { return find_recipients_on(session_.get(), recipient_ids); });
}

std::expected<std::optional<std::vector<sync::ConflictNote>>, PostgresError>
PostgresRecipientRepository::find_conflict_notes(std::string_view recipient_id) {
    return reported(session_.get(), "find_conflict_notes",
                    [&] { return find_notes_on(session_.get(), recipient_id); });
}

std::expected<void, PostgresError> PostgresRecipientRepository::add_orders(
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the rows over.
    std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments) {
    return reported(session_.get(), "add_orders",
                    [&] { return add_orders_on(session_.get(), orders, shipments); });
}

std::expected<bool, PostgresError> PostgresRecipientRepository::erase_recipient(
    std::string_view recipient_id) {
    return reported(session_.get(), "erase_recipient",
                    [&] { return erase_on(session_.get(), recipient_id); });
}

std::expected<void, PostgresError> PostgresRecipientRepository::ping() {
    return reported(session_.get(), "ping", [&] { return ping_on(session_.get()); });
}

std::optional<std::string> PostgresRecipientRepository::failover_risk() const {
    return session_ ? session_->failover_risk() : std::nullopt;
}

std::uint64_t PostgresRecipientRepository::round_trips() const noexcept {
    return session_ ? session_->round_trips() : 0;
}

}  // namespace service::db
