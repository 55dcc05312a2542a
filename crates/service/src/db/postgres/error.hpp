// The error of the PostgreSQL store: a ServiceError (kind and message, as every caller already
// reads them) that also says what a program can do about it, which SQLSTATE the server sent and
// whether a write may have landed. A plain value: no shared state, safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "../../error.hpp"
#include "../../export.hpp"
#include "../repository.hpp"

namespace service::db {

// A failed call of the PostgreSQL store: the ServiceError callers already know (kind and message,
// unchanged), and what the caller can do about it. Usable wherever a ServiceError is: printed,
// rendered with debug_string, compared by kind and message, or sliced into one.
class PostgresError : public ServiceError {
public:
    enum class Remedy {
        RetryLater,  // transient: connection lost or refused, timed out, server starting or
                     // stopping, too many connections, lock or statement timeout, deadlock or
                     // serialization failure (kind Conflict)
        SendWritesToPrimary,  // a write on a hot standby or a read-only server
        FixConfiguration,     // authentication, a missing database, role or right, a malformed
                              // connection string, the store's tables missing or at another version
        None,  // nothing a caller can do: the reply could not be read, a value too large
    };

    // Takes the message and the SQLSTATE over. `sqlstate` is empty when the server sent none.
    PostgresError(Kind kind, std::string message, Remedy remedy, std::string sqlstate = {},
                  bool outcome_unknown = false) noexcept
        : ServiceError(kind, std::move(message)),
          remedy_(remedy),
          sqlstate_(std::move(sqlstate)),
          outcome_unknown_(outcome_unknown) {}

    [[nodiscard]] Remedy remedy() const noexcept { return remedy_; }
    // The server's five-character SQLSTATE when the server sent one, otherwise empty.
    [[nodiscard]] std::string_view sqlstate() const noexcept { return sqlstate_; }
    // A write whose request had left when the connection was lost or the deadline passed: it may
    // have been stored.
    [[nodiscard]] bool outcome_unknown() const noexcept { return outcome_unknown_; }

    // Equal when kind, message and every field agree. Against a plain ServiceError only kind and
    // message are compared (ServiceError's own operator==).
    friend bool operator==(const PostgresError&, const PostgresError&) = default;

private:
    Remedy remedy_;
    std::string sqlstate_;
    bool outcome_unknown_;
};

// Returns the remedy's name, exactly as the enumerator is spelt ("RetryLater", ...).
[[nodiscard]] SERVICE_EXPORT std::string_view remedy_name(PostgresError::Remedy remedy) noexcept;

// Why a save did not happen: refused by the version check, or the store could not do it.
using SaveError = std::variant<VersionConflict, PostgresError>;

}  // namespace service::db
