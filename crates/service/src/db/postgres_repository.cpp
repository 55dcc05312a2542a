/*
 * Stores recipients, their conflict notes, orders and shipments in PostgreSQL through one lazily
 * reopened connection. The SQL texts at the top fix the order of parameters and result columns;
 * the methods below encode and decode by position, so a statement, its type list and the code
 * using it change together. Saves and lookups go through State::execute, which gets a live
 * connection from State::ready and repeats only reads after a lost connection; add_orders instead
 * holds one connection for its whole transaction. Replies pass through a Decoder, whose failures
 * are gathered and checked once before a value is returned. Errors travel back as values, and a
 * repository that was moved from answers with an error.
 */
#include "db/postgres_repository.hpp"

#include <array>
#include <string>
#include <utility>

#include "db/postgres_codec.hpp"
#include "db/postgres_connection.hpp"

namespace service::db {

namespace {

using postgres::Connection;
using postgres::Field;
using postgres::Result;
using postgres::Settings;
using postgres::Statement;

// Texts are bytea (PostgreSQL's text refuses NUL bytes and invalid UTF-8), lists bytea[], and
// an absent text is NULL. A btree key holds at most about 2.7 kB, so each id is indexed by its
// SHA-256 and compared by its own bytes as well. Orders and shipments keep the order they were
// added in `seq`. The advisory lock makes concurrent first connections create the tables once.
constexpr const char* kSetup = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(7153226048573629729);
CREATE TABLE IF NOT EXISTS service_recipients (
    id_digest bytea GENERATED ALWAYS AS (sha256(recipient_id)) STORED PRIMARY KEY,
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
CREATE TABLE IF NOT EXISTS service_conflict_notes (
    id_digest bytea GENERATED ALWAYS AS (sha256(recipient_id)) STORED PRIMARY KEY,
    recipient_id bytea NOT NULL,
    note_recipient_ids bytea[] NOT NULL,
    fields bytea[] NOT NULL,
    incoming_values bytea[] NOT NULL,
    existing_values bytea[] NOT NULL,
    messages bytea[] NOT NULL
);
CREATE TABLE IF NOT EXISTS service_orders (
    seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    order_id bytea NOT NULL,
    recipient_id bytea NOT NULL,
    order_text_1 bytea,
    order_text_2 bytea,
    order_list bytea[] NOT NULL,
    order_value bigint NOT NULL,
    recipient_digest bytea GENERATED ALWAYS AS (sha256(recipient_id)) STORED,
    order_digest bytea GENERATED ALWAYS AS (sha256(order_id)) STORED
);
CREATE INDEX IF NOT EXISTS service_orders_by_recipient
    ON service_orders (recipient_digest, seq);
CREATE TABLE IF NOT EXISTS service_shipments (
    seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    shipment_id bytea NOT NULL,
    order_id bytea NOT NULL,
    shipment_text bytea NOT NULL,
    shipment_text_1 bytea,
    shipment_text_2 bytea,
    active boolean NOT NULL,
    shipment_value bigint NOT NULL,
    order_digest bytea GENERATED ALWAYS AS (sha256(order_id)) STORED
);
CREATE INDEX IF NOT EXISTS service_active_shipments_by_order
    ON service_shipments (order_digest, seq) WHERE active;
COMMIT;
)sql";

// One type per placeholder, $1 to $16, in the order of save_recipient's parameters. The version
// column has no placeholder in the insert, which writes the literal 1, so attr_5 is $11, and $16
// is the version the caller expects to replace.
constexpr std::array<unsigned, 16> kSaveTypes = {
    postgres::kByteaOid, postgres::kByteaOid,      postgres::kByteaOid,      postgres::kByteaOid,
    postgres::kByteaOid, postgres::kByteaOid,      postgres::kByteaArrayOid, postgres::kBoolOid,
    postgres::kByteaOid, postgres::kByteaOid,      postgres::kByteaOid,      postgres::kByteaOid,
    postgres::kByteaOid, postgres::kByteaArrayOid, postgres::kByteaArrayOid, postgres::kInt8Oid};
// The insert of a new id, or the update of a stored one whose version matches (and is not the
// largest), in one statement; when neither happened, the stored version, read alongside. A
// first save racing another may see neither: then the caller runs it again.
constexpr Statement kSave = {.name = "service_save_recipient",
                             .sql = R"sql(
WITH saved AS (
    INSERT INTO service_recipients AS r (recipient_id, github_id, shopify_customer_id,
        shopify_order_id, discord_username, attr_1, missing_fields, discrepancy_warning,
        discrepancy_message, override_discord_username, version, attr_5, attr_7, attr_8,
        list_1, list_2)
    VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 1, $11, $12, $13, $14, $15)
    ON CONFLICT (id_digest) DO UPDATE SET
        github_id = EXCLUDED.github_id,
        shopify_customer_id = EXCLUDED.shopify_customer_id,
        shopify_order_id = EXCLUDED.shopify_order_id,
        discord_username = EXCLUDED.discord_username,
        attr_1 = EXCLUDED.attr_1,
        missing_fields = EXCLUDED.missing_fields,
        discrepancy_warning = EXCLUDED.discrepancy_warning,
        discrepancy_message = EXCLUDED.discrepancy_message,
        override_discord_username = EXCLUDED.override_discord_username,
        version = r.version + 1,
        attr_5 = EXCLUDED.attr_5,
        attr_7 = EXCLUDED.attr_7,
        attr_8 = EXCLUDED.attr_8,
        list_1 = EXCLUDED.list_1,
        list_2 = EXCLUDED.list_2
    WHERE r.version = $16 AND r.version < 9223372036854775807
        AND r.recipient_id = EXCLUDED.recipient_id
    RETURNING r.version
)
SELECT version, true FROM saved
UNION ALL
SELECT version, false FROM service_recipients
    WHERE id_digest = sha256($1) AND NOT EXISTS (SELECT FROM saved)
)sql",
                             .parameter_types = kSaveTypes};

// Shared by both lookups. Their single parameter $1 is used twice: hashed to reach the primary key
// index, and raw to compare the id itself.
constexpr std::array<unsigned, 1> kIdType = {postgres::kByteaOid};
// The recipient with its orders and their active shipments, as arrays of records, from one
// statement and so from one snapshot. Each shipment is found through the index, per distinct
// order id of the recipient, whatever statistics the server has.
constexpr Statement kFind = {.name = "service_find_recipient",
                             .sql = R"sql(
SELECT r.recipient_id, r.github_id, r.shopify_customer_id, r.shopify_order_id,
    r.discord_username, r.attr_1, r.missing_fields, r.discrepancy_warning,
    r.discrepancy_message, r.override_discord_username, r.version, r.attr_5, r.attr_7,
    r.attr_8, r.list_1, r.list_2,
    ARRAY(SELECT ROW(o.order_id, o.recipient_id, o.order_text_1, o.order_text_2, o.order_list,
                     o.order_value)
          FROM service_orders o
          WHERE o.recipient_digest = r.id_digest AND o.recipient_id = r.recipient_id
          ORDER BY o.seq),
    ARRAY(SELECT ROW(s.shipment_id, s.order_id, s.shipment_text, s.shipment_text_1,
                     s.shipment_text_2, s.active, s.shipment_value)
          FROM (SELECT DISTINCT o.order_digest, o.order_id FROM service_orders o
                WHERE o.recipient_digest = r.id_digest AND o.recipient_id = r.recipient_id) mine
          CROSS JOIN LATERAL (
              SELECT * FROM service_shipments s
              WHERE s.active AND s.order_digest = mine.order_digest
                  AND s.order_id = mine.order_id
              OFFSET 0) s
          ORDER BY s.seq)
FROM service_recipients r
WHERE r.id_digest = sha256($1) AND r.recipient_id = $1
)sql",
                             .parameter_types = kIdType};

// $1 is the recipient id; $2 to $6 are the five parallel arrays in the order save_conflict_notes
// builds them.
constexpr std::array<unsigned, 6> kSaveNotesTypes = {
    postgres::kByteaOid,      postgres::kByteaArrayOid, postgres::kByteaArrayOid,
    postgres::kByteaArrayOid, postgres::kByteaArrayOid, postgres::kByteaArrayOid};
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

// find_conflict_notes reads these five columns by index, 0 to 4, so their order here is part of
// its contract.
constexpr Statement kFindNotes = {.name = "service_find_conflict_notes",
                                  .sql = R"sql(
SELECT note_recipient_ids, fields, incoming_values, existing_values, messages
FROM service_conflict_notes
WHERE id_digest = sha256($1) AND recipient_id = $1
)sql",
                                  .parameter_types = kIdType};

// The statements that Connection::open prepares on each new connection. A statement run through
// State::execute has to be listed here, or the server will not know its name.
constexpr std::array kStatements = {kSave, kFind, kSaveNotes, kFindNotes};

// The column list must match, in order and type, the fields add_orders puts in each row, since
// binary COPY converts nothing. The server fills in seq and the digests. No constraint makes
// order_id unique, so adding the same order twice stores two rows.
constexpr const char* kCopyOrders =
    "COPY service_orders (order_id, recipient_id, order_text_1, order_text_2, order_list, "
    "order_value) FROM STDIN (FORMAT binary)";
// Seven columns, in the order of the shipment rows in add_orders. The server derives order_digest
// itself, which the partial index on active shipments relies on.
constexpr const char* kCopyShipments =
    "COPY service_shipments (shipment_id, order_id, shipment_text, shipment_text_1, "
    "shipment_text_2, active, shipment_value) FROM STDIN (FORMAT binary)";
// A batch this large changes the tables' shape enough that the planner should know at once.
constexpr std::size_t kAnalyzeAfter = 1000;

// The Field refers to the string's bytes and does not own them, so the string must outlive the
// statement or the encoding that uses it.
Field field(const std::string& text) {
    return text;
}
// An absent text becomes a null Field, hence SQL NULL, while an empty string stays a value of zero
// bytes; the two remain distinct when read back.
Field field(const std::optional<std::string>& text) {
    return text ? Field(*text) : Field();
}

// Reported as Unavailable, like a lost connection, so callers handle a malformed reply and an
// unreachable server alike. The message quotes nothing from the reply.
ServiceError unreadable(std::string_view what) {
    std::string message(what);
    message.append(": the server's reply could not be read");
    return {ServiceError::Kind::Unavailable, std::move(message)};
}

// Turns binary fields into record members; any field that is not what the schema promises
// marks the whole reply unreadable.
class Decoder {
public:
    // Once false it stays false, so a caller can decode a whole row and ask once at the end. Until
    // then the values handed out may be mere placeholders.
    [[nodiscard]] bool ok() const noexcept { return ok_; }

    // For columns that may not be NULL: a null Field marks the reply unreadable, while a value of
    // zero bytes is a valid empty text.
    std::string text(Field value) {
        if (!value) {
            ok_ = false;
            return {};
        }
        return std::string(*value);
    }
    // Static because it cannot fail: NULL is a legitimate answer for these columns and so leaves
    // ok() as it was.
    static std::optional<std::string> optional_text(Field value) {
        return value ? std::optional<std::string>(std::in_place, *value) : std::nullopt;
    }
    // A NULL array and one that does not decode both clear ok(). The empty list returned then is
    // indistinguishable from a stored empty list, so only ok() tells them apart.
    std::vector<std::string> list(Field value) {
        auto items = value ? postgres::decode_bytea_array(*value) : std::nullopt;
        ok_ = ok_ && items.has_value();
        return items ? std::move(*items) : std::vector<std::string>{};
    }
    // Like list(), but single elements may be absent. It serves the incoming and existing values
    // of conflict notes, which are optional; the array itself still may not be NULL.
    std::vector<std::optional<std::string>> nullable_list(Field value) {
        auto items = value ? postgres::decode_nullable_bytea_array(*value) : std::nullopt;
        ok_ = ok_ && items.has_value();
        return items ? std::move(*items) : std::vector<std::optional<std::string>>{};
    }
    // Decodes an array of records and requires exactly `fields` members in each, which lets
    // callers index o[0] to o[5] without checking bounds. The returned Fields own nothing, so the
    // Result they came from must stay alive while they are read.
    std::vector<std::vector<Field>> records(Field value, std::size_t fields) {
        auto items = value ? postgres::decode_record_array(*value) : std::nullopt;
        ok_ = ok_ && items.has_value();
        if (!items) {
            return {};
        }
        for (const std::vector<Field>& record : *items) {
            ok_ = ok_ && record.size() == fields;
        }
        // Tests ok_ rather than only this array, so a failure in an earlier column also yields no
        // records. Nothing is lost, as the whole reply is refused anyway.
        return ok_ ? std::move(*items) : std::vector<std::vector<Field>>{};
    }
    // The false returned on failure is a placeholder, not an answer; in save_recipient it would
    // read as a refused save, which is why ok() is tested before the flag is used.
    bool flag(Field value) {
        const auto decoded = value ? postgres::decode_bool(*value) : std::nullopt;
        ok_ = ok_ && decoded.has_value();
        return decoded.value_or(false);
    }
    // Returns 0 as a placeholder when the value is NULL or does not decode, with ok() cleared.
    std::int64_t number(Field value) {
        const auto decoded = value ? postgres::decode_int64(*value) : std::nullopt;
        ok_ = ok_ && decoded.has_value();
        return decoded.value_or(0);
    }

private:
    bool ok_ = true;
};

}  // namespace

// What the repository owns, held behind a pointer that is null once it was moved from. There is at
// most one connection, and nothing here locks, so calls on one repository must not overlap.
struct PostgresRecipientRepository::State {
    Settings settings;
    std::optional<Connection> connection;
    std::uint64_t round_trips = 0;  // those of connections since dropped

    // The connection, opened anew when there is none or the old one was lost.
    std::expected<Connection*, ServiceError> ready() {
        // Checked before each use, because the server may have closed the connection while it sat
        // idle. The pointer handed out is valid only until the next drop(), so callers do not keep
        // it between calls.
        if (connection && connection->usable()) {
            return &*connection;
        }
        // Dropping before opening keeps the old connection's round trips in the total. If opening
        // then fails, `connection` is empty and the next call simply tries again.
        drop();
        // Runs kSetup on each new connection, not just the first. That is harmless on an existing
        // database, since its tables and indexes are created only if they are missing.
        auto opened = Connection::open(settings, kSetup, kStatements);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        connection.emplace(std::move(*opened));
        return &*connection;
    }

    // The count lives in the connection, so it must be added before the reset: with 12 counted so
    // far and 5 on this connection, round_trips becomes 17. Without a connection this does
    // nothing, so repeated calls do not count twice.
    void drop() noexcept {
        if (connection) {
            round_trips += connection->round_trips();
            connection.reset();
        }
    }

    // Runs a statement. A read whose connection turned out to be lost while it ran is run once
    // more on a new one; a write is not, since it may have taken effect.
    std::expected<Result, ServiceError> execute(std::string_view what, const Statement& statement,
                                                std::span<const Field> parameters, bool read) {
        // At most two attempts. Each one asks ready() again, which is how the second comes to run
        // on a new connection; if that cannot be opened, its error is the one returned.
        for (int attempt = 0;; ++attempt) {
            auto conn = ready();
            if (!conn) {
                return std::unexpected(std::move(conn.error()));
            }
            auto result = (*conn)->execute(what, statement, parameters);
            // Returns unless this is a read, on its first attempt, that failed because the
            // connection broke. An error the server sent over a working connection goes straight
            // back, since repeating the statement would not cure it.
            if (result || !read || attempt > 0 || !(*conn)->broken()) {
                return result;
            }
        }
    }
};

PostgresRecipientRepository::PostgresRecipientRepository(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, after State's definition, because deleting
// through the unique_ptr needs the complete type. Moving leaves the source's state_ null, which is
// what the checks in the methods look for.
PostgresRecipientRepository::PostgresRecipientRepository(
    PostgresRecipientRepository&& other) noexcept = default;
PostgresRecipientRepository& PostgresRecipientRepository::operator=(
    PostgresRecipientRepository&& other) noexcept = default;
PostgresRecipientRepository::~PostgresRecipientRepository() = default;

namespace {

// Kept apart from unreadable() so that the message shows the caller misused the object and no
// server was involved.
ServiceError moved_from(std::string_view what) {
    std::string message(what);
    message.append(": this repository was moved from");
    return {ServiceError::Kind::Unavailable, std::move(message)};
}

// Runs a lookup of one id on the repository's state (null once moved from): its one row, or
// nothing when no row has that id.
template <typename State>
std::expected<std::optional<Result>, ServiceError> lookup(State* state, std::string_view what,
                                                          const Statement& statement,
                                                          std::string_view id) {
    if (state == nullptr) {
        return std::unexpected(moved_from(what));
    }
    // The parameter refers to the caller's bytes, which must stay alive until execute returns;
    // that holds because the call is synchronous.
    const std::array<Field, 1> parameters = {id};
    // Passing true marks this as a read, which allows State::execute to repeat it once after a
    // lost connection.
    auto result = state->execute(what, statement, parameters, true);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    // An unknown id is a normal answer, not an error. More than one row is passed on here; both
    // callers refuse anything but exactly one.
    if (result->rows() == 0) {
        return std::nullopt;
    }
    return std::optional<Result>(std::move(*result));
}

}  // namespace

// Connects at once instead of at the first call, so wrong settings or an unreachable server are
// reported here and no half-working repository is handed out.
std::expected<PostgresRecipientRepository, ServiceError> PostgresRecipientRepository::connect(
    std::string_view conninfo) {
    auto settings = Settings::parse(conninfo);
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    auto state = std::make_unique<State>(
        State{.settings = std::move(*settings), .connection = std::nullopt, .round_trips = 0});
    // The pointer in `conn` is only tested. The connection itself stays in `state`, where the
    // first call finds it ready.
    if (auto conn = state->ready(); !conn) {
        return std::unexpected(std::move(conn.error()));
    }
    return PostgresRecipientRepository(std::move(state));
}

// Saves only over the version the caller last saw. With version 4 stored, expecting 4 returns 5,
// while expecting 3 changes nothing and returns a VersionConflict of expected 3 and actual 4. An
// id without a row is inserted as version 1 whatever was expected, and recipient.version is not
// consulted. A row already at the largest 64-bit version is refused even when the versions match.
std::expected<std::int64_t, SaveError> PostgresRecipientRepository::save_recipient(
    sync::MergedRecipient recipient, std::int64_t expected_version) {
    constexpr std::string_view kWhat = "save_recipient";
    if (!state_) {
        return std::unexpected(SaveError(moved_from(kWhat)));
    }
    // These encoded values are named locals because the Fields below only refer to them; they must
    // live through every run of the loop.
    const std::string missing_fields = postgres::encode_bytea_array(recipient.missing_fields);
    const std::string warning = postgres::encode_bool(recipient.discrepancy.warning);
    const std::string list_1 = postgres::encode_bytea_array(recipient.list_1);
    const std::string list_2 = postgres::encode_bytea_array(recipient.list_2);
    const std::string expected = postgres::encode_int64(expected_version);
    // Positions follow $1 to $16 in kSave. The compiler checks only the count, so two swapped
    // texts would be stored in each other's columns without an error.
    const std::array<Field, 16> parameters = {
        field(recipient.recipient_id),
        field(recipient.github_id),
        field(recipient.shopify_customer_id),
        field(recipient.shopify_order_id),
        field(recipient.discord_username),
        field(recipient.attr_1),
        missing_fields,
        warning,
        field(recipient.discrepancy.message),
        field(recipient.manual_overrides.discord_username),
        field(recipient.attr_5),
        field(recipient.attr_7),
        field(recipient.attr_8),
        list_1,
        list_2,
        expected,
    };
    // Neither row comes back only when a first save of the same id committed in between; the
    // next run then meets that row.
    constexpr int kRuns = 3;
    // Repeating this write is allowed because an empty reply shows that nothing was saved. Each
    // run is a statement of its own with a fresh snapshot, so it can see the row that the previous
    // run could not.
    for (int run = 0; run < kRuns; ++run) {
        // Passing false keeps State::execute from repeating the save after a lost connection: a
        // first attempt that did commit would have raised the version, and the repeat would report
        // a conflict with itself.
        auto result = state_->execute(kWhat, kSave, parameters, false);
        if (!result) {
            return std::unexpected(SaveError(std::move(result.error())));
        }
        if (result->rows() == 0) {
            continue;
        }
        Decoder decoder;
        const std::int64_t version = decoder.number(result->value(0, 0));
        const bool accepted = decoder.flag(result->value(0, 1));
        // The two halves of the UNION exclude each other, so a well-formed reply has one row here.
        // This test must precede the use of `accepted` and `version`, which are placeholders if
        // decoding failed.
        if (!decoder.ok() || result->rows() != 1) {
            return std::unexpected(SaveError(unreadable(kWhat)));
        }
        // The second column tells which half answered: true means `version` is the one just
        // written, false that it is the stored one that stood in the way.
        if (!accepted) {
            return std::unexpected(
                SaveError(VersionConflict{.expected = expected_version, .actual = version}));
        }
        return version;
    }
    // Reached only when every run came back empty; the caller gets Unavailable and no version.
    return std::unexpected(SaveError(unreadable(kWhat)));
}

// Replaces the whole list for this id without any version check, so the last writer wins. An empty
// `notes` still writes a row, and a later lookup then finds a list rather than nothing.
std::expected<void, ServiceError> PostgresRecipientRepository::save_conflict_notes(
    std::string_view recipient_id,
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the notes over.
    std::vector<sync::ConflictNote> notes) {
    constexpr std::string_view kWhat = "save_conflict_notes";
    if (!state_) {
        return std::unexpected(moved_from(kWhat));
    }
    std::vector<Field> ids;
    std::vector<Field> fields;
    std::vector<Field> incoming;
    std::vector<Field> existing;
    std::vector<Field> messages;
    for (std::vector<Field>* column : {&ids, &fields, &incoming, &existing, &messages}) {
        column->reserve(notes.size());
    }
    // Each pass appends one element to all five columns, so index i means the same note in each.
    // Absent incoming or existing values are appended as nulls instead of being skipped, which
    // would shift the later ones.
    for (const sync::ConflictNote& note : notes) {
        ids.emplace_back(note.recipient_id);
        fields.emplace_back(note.field);
        incoming.push_back(field(note.incoming_value));
        existing.push_back(field(note.existing_value));
        messages.emplace_back(note.message);
    }
    // The encoded arrays own their bytes and must outlive the execute call, as the parameters
    // refer to them.
    const std::array<std::string, 5> arrays = {
        postgres::encode_bytea_array(ids), postgres::encode_bytea_array(fields),
        postgres::encode_bytea_array(incoming), postgres::encode_bytea_array(existing),
        postgres::encode_bytea_array(messages)};
    const std::array<Field, 6> parameters = {recipient_id, arrays[0], arrays[1],
                                             arrays[2],    arrays[3], arrays[4]};
    auto result = state_->execute(kWhat, kSaveNotes, parameters, false);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return {};
}

std::expected<std::optional<StoredRecipient>, ServiceError>
PostgresRecipientRepository::find_recipient(std::string_view recipient_id) {
    constexpr std::string_view kWhat = "find_recipient";
    auto result = lookup(state_.get(), kWhat, kFind, recipient_id);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    // A reference, so the Result stays in `result` for the rest of the method. The orders and
    // shipments decoded below point into its memory.
    const std::optional<Result>& found_row = *result;
    if (!found_row) {
        return std::nullopt;
    }
    const Result& row = *found_row;
    // Sixteen plain columns, 0 to 15, then the arrays of orders at 16 and of shipments at 17.
    // Checking the count first keeps the fixed indexes below within the row.
    if (row.rows() != 1 || row.columns() != 18) {
        return std::unexpected(unreadable(kWhat));
    }
    Decoder d;
    // Filled in while decoding, before it is known whether the reply is sound; the check of d.ok()
    // at the end decides whether it is returned or discarded.
    std::optional<StoredRecipient> found(std::in_place);
    sync::MergedRecipient& r = found->recipient;
    r.recipient_id = d.text(row.value(0, 0));
    r.github_id = Decoder::optional_text(row.value(0, 1));
    r.shopify_customer_id = Decoder::optional_text(row.value(0, 2));
    r.shopify_order_id = Decoder::optional_text(row.value(0, 3));
    r.discord_username = Decoder::optional_text(row.value(0, 4));
    r.attr_1 = Decoder::optional_text(row.value(0, 5));
    r.missing_fields = d.list(row.value(0, 6));
    r.discrepancy.warning = d.flag(row.value(0, 7));
    r.discrepancy.message = Decoder::optional_text(row.value(0, 8));
    r.manual_overrides.discord_username = Decoder::optional_text(row.value(0, 9));
    // The version stands at index 10 here, in the middle of the row, whereas kSave takes the
    // expected version last. From this column on, the indexes differ from the positions in
    // save_recipient's parameters.
    r.version = d.number(row.value(0, 10));
    r.attr_5 = Decoder::optional_text(row.value(0, 11));
    r.attr_7 = Decoder::optional_text(row.value(0, 12));
    r.attr_8 = Decoder::optional_text(row.value(0, 13));
    r.list_1 = d.list(row.value(0, 14));
    r.list_2 = d.list(row.value(0, 15));

    // Six is the number of members in the ROW of kFind, in the order read below. A recipient
    // without orders yields an empty array and not NULL, so it decodes to no orders and no error.
    const auto orders = d.records(row.value(0, 16), 6);
    found->orders.reserve(orders.size());
    for (const std::vector<Field>& o : orders) {
        found->orders.push_back(StoredOrder{.order_id = d.text(o[0]),
                                            .recipient_id = d.text(o[1]),
                                            .order_text_1 = Decoder::optional_text(o[2]),
                                            .order_text_2 = Decoder::optional_text(o[3]),
                                            .order_list = d.list(o[4]),
                                            .order_value = d.number(o[5])});
    }
    // Holds active shipments only, and just those whose order id is among this recipient's orders.
    // They come in the order they were added across all orders, not grouped by order; order_id
    // links each to its order.
    const auto shipments = d.records(row.value(0, 17), 7);
    found->shipments.reserve(shipments.size());
    for (const std::vector<Field>& s : shipments) {
        found->shipments.push_back(StoredShipment{.shipment_id = d.text(s[0]),
                                                  .order_id = d.text(s[1]),
                                                  .shipment_text = d.text(s[2]),
                                                  .shipment_text_1 = Decoder::optional_text(s[3]),
                                                  .shipment_text_2 = Decoder::optional_text(s[4]),
                                                  .active = d.flag(s[5]),
                                                  .shipment_value = d.number(s[6])});
    }
    // One check covers every column and every nested record, so a single bad field refuses the
    // whole recipient instead of returning it partly filled.
    if (!d.ok()) {
        return std::unexpected(unreadable(kWhat));
    }
    return found;
}

std::expected<std::optional<std::vector<sync::ConflictNote>>, ServiceError>
PostgresRecipientRepository::find_conflict_notes(std::string_view recipient_id) {
    constexpr std::string_view kWhat = "find_conflict_notes";
    auto result = lookup(state_.get(), kWhat, kFindNotes, recipient_id);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    const std::optional<Result>& found_row = *result;
    if (!found_row) {
        return std::nullopt;
    }
    const Result& row = *found_row;
    Decoder d;
    std::vector<std::string> ids = d.list(row.value(0, 0));
    std::vector<std::string> fields = d.list(row.value(0, 1));
    std::vector<std::optional<std::string>> incoming = d.nullable_list(row.value(0, 2));
    std::vector<std::optional<std::string>> existing = d.nullable_list(row.value(0, 3));
    std::vector<std::string> messages = d.list(row.value(0, 4));
    const std::size_t count = ids.size();
    // All five arrays must be equally long before they are joined: with 3 ids and 2 messages, the
    // loop below would read past the end of `messages`. Such a row is refused whole instead of
    // being cut to the shortest.
    if (!d.ok() || row.rows() != 1 || fields.size() != count || incoming.size() != count ||
        existing.size() != count || messages.size() != count) {
        return std::unexpected(unreadable(kWhat));
    }
    std::vector<sync::ConflictNote> notes;
    notes.reserve(count);
    // Rebuilds note i from element i of each array, the reverse of the split in
    // save_conflict_notes, and so keeps the notes in their saved order.
    for (std::size_t i = 0; i < count; ++i) {
        notes.push_back(sync::ConflictNote{.recipient_id = std::move(ids[i]),
                                           .field = std::move(fields[i]),
                                           .incoming_value = std::move(incoming[i]),
                                           .existing_value = std::move(existing[i]),
                                           .message = std::move(messages[i])});
    }
    return notes;
}

std::expected<void, ServiceError> PostgresRecipientRepository::add_orders(
    std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments) {
    constexpr std::string_view kWhat = "add_orders";
    if (!state_) {
        return std::unexpected(moved_from(kWhat));
    }
    // Nothing to add means success without touching the connection, even if it is lost or the
    // server is down.
    if (orders.empty() && shipments.empty()) {
        return {};
    }
    // All rows are encoded before BEGIN, so the transaction stays open only for the sending. The
    // stream needs its header first and its trailer last, with the rows between.
    std::string order_rows(postgres::copy_header());
    for (const StoredOrder& order : orders) {
        const std::string list = postgres::encode_bytea_array(order.order_list);
        const std::string value = postgres::encode_int64(order.order_value);
        // Follows the column list of kCopyOrders. `list` and `value` live for one pass only, so
        // the row has to be written into order_rows before the pass ends.
        const std::array<Field, 6> row = {order.order_id,
                                          order.recipient_id,
                                          field(order.order_text_1),
                                          field(order.order_text_2),
                                          list,
                                          value};
        postgres::put_copy_row(order_rows, row);
    }
    order_rows.append(postgres::copy_trailer());
    // Built even without shipments, leaving just header and trailer; the empty check before the
    // copy keeps that from being sent.
    std::string shipment_rows(postgres::copy_header());
    for (const StoredShipment& shipment : shipments) {
        const std::string active = postgres::encode_bool(shipment.active);
        const std::string value = postgres::encode_int64(shipment.shipment_value);
        const std::array<Field, 7> row = {shipment.shipment_id,
                                          shipment.order_id,
                                          shipment.shipment_text,
                                          field(shipment.shipment_text_1),
                                          field(shipment.shipment_text_2),
                                          active,
                                          value};
        postgres::put_copy_row(shipment_rows, row);
    }
    shipment_rows.append(postgres::copy_trailer());

    // The only point at which this call may reconnect. From here on it uses `connection` directly
    // and not State::execute, because a new connection in mid-batch would be outside the
    // transaction.
    auto conn = state_->ready();
    if (!conn) {
        return std::unexpected(std::move(conn.error()));
    }
    Connection& connection = **conn;
    // One transaction, so that no reader sees part of the batch.
    const auto add = [&]() -> std::expected<void, ServiceError> {
        // Each early return in this lambda may leave the transaction open; the code after add()
        // ends it.
        if (auto begun = connection.run(kWhat, "BEGIN"); !begun) {
            return begun;
        }
        if (!orders.empty()) {
            if (auto copied = connection.copy_in(kWhat, kCopyOrders, order_rows); !copied) {
                return copied;
            }
        }
        if (!shipments.empty()) {
            if (auto copied = connection.copy_in(kWhat, kCopyShipments, shipment_rows); !copied) {
                return copied;
            }
        }
        // Both lists count together: 600 orders and 400 shipments reach 1000, while 999 rows in
        // all do not. ANALYZE may run inside a transaction and there sees the rows just copied. If
        // it fails, the batch is not committed.
        if (orders.size() + shipments.size() >= kAnalyzeAfter) {
            if (auto analysed = connection.run(kWhat, "ANALYZE service_orders, service_shipments");
                !analysed) {
                return analysed;
            }
        }
        return connection.run(kWhat, "COMMIT");
    };
    auto added = add();
    // A broken connection gets no ROLLBACK, as the server discards an open transaction when its
    // session ends, and the next ready() opens a new connection. Otherwise the rollback is needed,
    // because a failed transaction refuses further statements until it is ended.
    if (!added && !connection.broken()) {
        // Leaves the connection ready for the next call; the transaction changed nothing.
        static_cast<void>(connection.run(kWhat, "ROLLBACK"));
    }
    // Returns the error of the step that failed, not that of the ROLLBACK. The batch is never sent
    // again from here: if the connection broke during COMMIT, it may already be stored, and a
    // repeat would add every row twice.
    return added;
}

// Adds the live connection's count to that of the dropped ones, so the total does not fall back on
// a reconnect: 17 from earlier connections and 3 on this one give 20. After a move the source
// reports 0, and the count goes along with the state.
std::uint64_t PostgresRecipientRepository::round_trips() const noexcept {
    if (!state_) {
        return 0;
    }
    std::uint64_t total = state_->round_trips;
    if (const std::optional<Connection>& connection = state_->connection) {
        total += connection->round_trips();
    }
    return total;
}

}  // namespace service::db
