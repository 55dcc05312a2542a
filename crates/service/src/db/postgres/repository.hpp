// The recipient store on a PostgreSQL server: the in-memory repository's contract, kept in
// tables that outlive the process and that any number of processes share. One object holds one
// connection and is used by one thread at a time; threads and processes each take their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../error.hpp"
#include "../../export.hpp"
#include "../../sync/conflict_notes.hpp"
#include "../../sync/records.hpp"
#include "../repository.hpp"
#include "error.hpp"

namespace service::db {

namespace postgres {
class Session;
struct Deadline;
}  // namespace postgres
class PostgresRecipientPool;

// One finished call of the store, for metrics and logs. Its views and pointer are valid only
// while the hook that is given it runs.
struct PostgresCall {
    std::string_view operation;         // "find_recipient", "save_merge", "ping", ...
    std::chrono::nanoseconds duration;  // the whole call, waiting for a pooled connection included
    const PostgresError*
        error;              // the error it returned, or null (a VersionConflict is not an error)
    bool version_conflict;  // a save refused by the version check
    std::uint64_t round_trips;  // round trips this call made, connecting included
};

// How the store talks to its server.
struct PostgresOptions {
    // The longest any one call may take, connecting, reconnecting, retrying and waiting for
    // locks included. When it passes, the call cancels what it started on the server and
    // returns Unavailable, saying that it timed out, after how long, and whether a write may
    // have landed. The server is given the same bound (statement_timeout, lock_timeout and
    // TCP settings), so that it ends an abandoned session on its own.
    // From 1 ms to INT_MAX ms (about 24.8 days), the range the server's own timeouts take:
    // connect and migrate refuse any other with Unavailable (FixConfiguration) naming it.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);

    // For migrate only: the longest the whole migration may take, in the same range. An index
    // build on a large table takes minutes and holds up no other session's reads or writes, so
    // this is far longer than `timeout`, which still bounds connecting and every other
    // statement. A lock that would hold up other sessions is waited for at most 500 ms (or
    // `timeout`, when shorter) at a time, and the step that needs it is tried again.
    std::chrono::milliseconds migration_timeout = std::chrono::hours(1);

    // For migrate only: told of each step as it starts and ends, in words for an operator, on
    // the calling thread. May be empty. What it throws leaves migrate as it came, with the
    // server's session closed (a step half done is finished by the next run).
    std::function<void(std::string_view)> on_migration_progress{};

    // Called once per call of the store's operations (connect, migrate and status aside), on
    // the caller's thread, after the call and outside every lock the store or a pool holds. May
    // be empty. It must not call the store it reports on. What it throws is caught and dropped:
    // the call's result stands.
    std::function<void(const PostgresCall&)> on_call{};

    // The application_name of the store's sessions, which pg_stat_activity shows, unless the
    // connection string or PGAPPNAME sets one; empty for the library's name and version
    // ("service 0.6.0"). The server keeps 63 bytes of it.
    std::string application_name{};
};

// Where a server's store stands for this library, as PostgresRecipientRepository::status found it.
struct PostgresStoreStatus {
    std::string search_path{};            // the path the tables were looked for on
    std::optional<std::string> schema{};  // where they stand (a quoted identifier), or nothing
    int version = 0;                      // the schema version recorded there
    int oldest_version = 0;               // the oldest version whose library can still use them
    int library_version = 0;              // the version this library reads and writes
    bool accepts_writes = false;          // a primary that is not read-only
    // Why this library cannot use the tables, as connect would refuse them (what to run
    // included); nothing when it can.
    std::optional<std::string> refusal{};

    // Whether connect would succeed and saves could be written: tables this library can use,
    // on a server that accepts writes.
    [[nodiscard]] bool ready() const noexcept { return schema && !refusal && accepts_writes; }
};

// Recipients, their notes, orders and shipments in the store's tables, found through the
// connection's search_path once and then addressed in their schema. Every text is kept as
// bytes, exactly as given. The version check and the write of a save are one atomic step on
// the server, so concurrent savers never lose an update, and every write commits with
// synchronous_commit at least `on`, whatever the server's defaults: what returned a version is
// durable.
//
// Every failure is a PostgresError: `Unavailable` with a message that names the operation and
// what failed (for an error the server sent, its SQLSTATE and text; never the password), except
// a server's report of a deadlock or serialization failure, which is `Conflict`: nothing changed
// and the call may simply be tried again. Its remedy() says what a program does about it, its
// sqlstate() what the server sent, and outcome_unknown() marks a write whose outcome is unknown
// (the connection was lost or the call timed out after the request left), which its message
// says too. After an error the next call reconnects when the connection was lost. Movable, not
// copyable; a moved-from object answers every call with `Unavailable` (remedy None).
// A call throws nothing of its own: every failure of the server, the network or the deadline is
// a PostgresError, and a resource the store runs short of (a thread for a cancel request) only
// drops what needed it. Like any code that allocates, it may throw std::bad_alloc when memory
// runs out. A call that times out asks the server to cancel its statement from a thread beside
// it; each object has at most one such request outstanding, so a server that never answers
// them holds one thread and one socket of it, never more.
class PostgresRecipientRepository {
public:
    // Connects with a libpq connection string (key=value or URI), to the first schema of the
    // search_path that holds the store's tables. Runs no DDL, creates nothing and takes no lock
    // but for reading. Unavailable when it cannot connect; FixConfiguration when the tables
    // stand nowhere on the path (the message names the path and says to run migrate), or at a
    // version this library cannot use (the message names both): an older one, or a newer one
    // whose steps changed what this library reads or writes.
    [[nodiscard]] SERVICE_EXPORT static std::expected<PostgresRecipientRepository, PostgresError>
    connect(std::string_view conninfo, PostgresOptions options = {});

    // Creates the store's tables, or brings older ones up to this library's schema, in the first
    // schema of the connection's search_path (where tables stand on the path already, there);
    // safe when several processes run it at once, and while processes of the release before
    // read and write the tables. Never stops writers: an index on a table that may hold rows is
    // built concurrently, and a step that must lock a table takes the lock only briefly and is
    // tried again (see PostgresOptions::migration_timeout). An interrupted run leaves tables
    // that the next run finishes. Tables of a newer version that this library can still use
    // are left as they are. Needs a role that may create tables there, and owns them.
    // Unavailable, with the reason, when it cannot.
    [[nodiscard]] SERVICE_EXPORT static std::expected<void, PostgresError> migrate(
        std::string_view conninfo, PostgresOptions options = {});

    // The SQL migrate would run on the tables it finds now, as a script to review or apply by
    // hand (psql), each step commented; only a comment when they are up to date. Reads only
    // and takes no lock. Errors as migrate's, a newer schema's refusal included.
    [[nodiscard]] SERVICE_EXPORT static std::expected<std::string, PostgresError> migration_plan(
        std::string_view conninfo, PostgresOptions options = {});

    // Where the store's tables stand on the connection's search_path and whether this library
    // can use them there (see PostgresStoreStatus), within the call's timeout. Reads only.
    // Tables that are missing or at a version this library cannot use are a status, not an
    // error; Unavailable when the server cannot be asked.
    [[nodiscard]] SERVICE_EXPORT static std::expected<PostgresStoreStatus, PostgresError> status(
        std::string_view conninfo, PostgresOptions options = {});

    SERVICE_EXPORT PostgresRecipientRepository(PostgresRecipientRepository&& other) noexcept;
    SERVICE_EXPORT PostgresRecipientRepository& operator=(
        PostgresRecipientRepository&& other) noexcept;
    PostgresRecipientRepository(const PostgresRecipientRepository&) = delete;
    PostgresRecipientRepository& operator=(const PostgresRecipientRepository&) = delete;
    SERVICE_EXPORT ~PostgresRecipientRepository();

    // As RecipientRepository::save_recipient, in one round trip: a new id is stored with version
    // 1 (an erased one only under expected version 0, above its last version); over a stored
    // record only the matching expected version is accepted and stores the next one; a refusal is
    // the VersionConflict, carrying the version the row holds when the save is judged, and changes
    // nothing: it takes no row lock and writes nothing.
    [[nodiscard]] SERVICE_EXPORT std::expected<std::int64_t, SaveError> save_recipient(
        sync::MergedRecipient recipient, std::int64_t expected_version);

    // Stores the merge's recipient under the version check and, only if accepted, its notes in
    // place of the stored ones, as one atomic step in one round trip. A refusal changes nothing,
    // notes included.
    [[nodiscard]] SERVICE_EXPORT std::expected<std::int64_t, SaveError> save_merge(
        sync::MergeResult result, std::int64_t expected_version);

    // Replaces the notes stored under `recipient_id` by `notes`, all at once; the id need not
    // name a stored recipient.
    [[nodiscard]] SERVICE_EXPORT std::expected<void, PostgresError> save_conflict_notes(
        std::string_view recipient_id, std::vector<sync::ConflictNote> notes);

    // The recipient stored under exactly `recipient_id` with its orders and their active
    // shipments, each once in the order added, read in one round trip from one snapshot of the
    // tables; nothing when no recipient has that id. Works on a read-only server or standby.
    [[nodiscard]] SERVICE_EXPORT std::expected<std::optional<StoredRecipient>, PostgresError>
    find_recipient(std::string_view recipient_id);

    // find_recipient for each of `recipient_ids`, in the order given (an id given twice is
    // answered twice, an unknown one as nothing), in one statement and one round trip within
    // the call's timeout, so that every recipient is read from one snapshot of the tables. An
    // empty span is answered without a round trip. Like any read, a batch whose connection died
    // under it is run once more on a new one.
    [[nodiscard]] SERVICE_EXPORT
        std::expected<std::vector<std::optional<StoredRecipient>>, PostgresError>
        find_recipients(std::span<const std::string_view> recipient_ids);

    // The notes last saved under exactly `recipient_id`, or nothing when none were.
    [[nodiscard]] SERVICE_EXPORT
        std::expected<std::optional<std::vector<sync::ConflictNote>>, PostgresError>
        find_conflict_notes(std::string_view recipient_id);

    // Appends orders and shipments in one transaction; lookups visit all that were ever added, in
    // the order added (within a batch, and batch after batch on one connection). A batch must
    // fit in the call's timeout: give a bulk load an object with a larger one, or split it. The
    // same transaction rewrites what lookups read of every recipient the batch touches, so a
    // batch costs more the more recipients share its order ids; a recipient's orders, and its
    // shipments, may total at most 1 GB (PostgreSQL's limit for a field), past which the batch
    // fails and adds nothing.
    [[nodiscard]] SERVICE_EXPORT std::expected<void, PostgresError> add_orders(
        std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments);

    // Removes the recipient stored under exactly `recipient_id`, its notes, the orders that name
    // it and the shipments of order ids that no remaining order carries, in one transaction and
    // one round trip. True when anything was removed. The id's last version is kept, by its
    // digest: a later save of it is accepted only with expected version 0 and continues its
    // versions (see save_recipient).
    [[nodiscard]] SERVICE_EXPORT std::expected<bool, PostgresError> erase_recipient(
        std::string_view recipient_id);

    // One round trip to the server, reconnecting if needed, within the call's timeout: what a
    // readiness probe calls.
    [[nodiscard]] SERVICE_EXPORT std::expected<void, PostgresError> ping();

    // Why a save acknowledged now might not survive a failover, as the server looked when this
    // object last connected: it streams to standbys and none is synchronous
    // (synchronous_standby_names is empty). Nothing when it has no streaming standby or waits
    // for a synchronous one, and on a moved-from object. For a service to log at start.
    [[nodiscard]] SERVICE_EXPORT std::optional<std::string> failover_risk() const;

    // How many times this object has waited on the server since it was made, connecting
    // included: a diagnostic for tests and benchmarks.
    [[nodiscard]] SERVICE_EXPORT std::uint64_t round_trips() const noexcept;

private:
    friend class PostgresRecipientPool;  // lends objects out, each call with its own deadline
    explicit PostgresRecipientRepository(std::unique_ptr<postgres::Session> session) noexcept;

    // connect, over by `deadline` (a pooled call's), the session keeping options.timeout for the
    // server's own bounds.
    [[nodiscard]] static std::expected<PostgresRecipientRepository, PostgresError> connect_by(
        std::string_view conninfo, const PostgresOptions& options,
        const postgres::Deadline& deadline);

    std::unique_ptr<postgres::Session> session_;  // null once moved from
};

}  // namespace service::db
