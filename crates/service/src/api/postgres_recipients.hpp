// The read model served from the PostgreSQL store: the same snapshot as from the in-memory
// repository. Uses the repository's one connection, so one thread at a time per repository.
#pragma once

#include <expected>
#include <string_view>

#include "../db/postgres/repository.hpp"
#include "../error.hpp"
#include "../export.hpp"
#include "recipients.hpp"

namespace service::api {

// One find_recipient; NotFound exactly as for the in-memory store, Unavailable when the store
// cannot be reached.
[[nodiscard]] SERVICE_EXPORT std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    db::PostgresRecipientRepository& repository, std::string_view recipient_id);

}  // namespace service::api
