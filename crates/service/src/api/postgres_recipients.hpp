// The read model served from the PostgreSQL store: the same snapshot as from the in-memory
// repository. Through a repository, its one connection, so one thread at a time per
// repository; through a pool, from any thread.
#pragma once

#include <expected>
#include <string_view>

#include "../db/postgres/pool.hpp"
#include "../db/postgres/repository.hpp"
#include "../error.hpp"
#include "../export.hpp"
#include "recipients.hpp"

namespace service::api {

// One find_recipient; NotFound exactly as for the in-memory store, Unavailable when the store
// cannot be reached.
[[nodiscard]] SERVICE_EXPORT std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    db::PostgresRecipientRepository& repository, std::string_view recipient_id);
// The same through a pool; callable from any thread.
[[nodiscard]] SERVICE_EXPORT std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    const db::PostgresRecipientPool& pool, std::string_view recipient_id);

}  // namespace service::api
