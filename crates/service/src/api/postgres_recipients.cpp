#include "api/postgres_recipients.hpp"

#include <utility>

namespace service::api {

std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    db::PostgresRecipientRepository& repository, std::string_view recipient_id) {
    auto found = repository.find_recipient(recipient_id);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return snapshot_of(recipient_id, std::move(*found));
}

std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    const db::PostgresRecipientPool& pool, std::string_view recipient_id) {
    auto found = pool.find_recipient(recipient_id);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return snapshot_of(recipient_id, std::move(*found));
}

}  // namespace service::api
