/*
 * Serves one recipient from PostgreSQL, through a repository or a pool. Both overloads forward to
 * one template, which returns a failed lookup's error as a ServiceError and hands every successful
 * answer, even one without a recipient, to snapshot_of, which turns absence into NotFound.
 */
#include "api/postgres_recipients.hpp"

#include <utility>

namespace service::api {

namespace {

// One lookup on either PostgreSQL store object, served as the snapshot.
template <typename Store>
std::expected<RecipientSnapshot, ServiceError> snapshot_from(Store& store,
                                                             std::string_view recipient_id) {
    auto found = store.find_recipient(recipient_id);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return snapshot_of(recipient_id, std::move(*found));
}

}  // namespace

std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    db::PostgresRecipientRepository& repository, std::string_view recipient_id) {
    return snapshot_from(repository, recipient_id);
}

std::expected<RecipientSnapshot, ServiceError> recipient_snapshot(
    const db::PostgresRecipientPool& pool, std::string_view recipient_id) {
    // Store is deduced as a const pool here, so the lookup must be callable on a const object.
    return snapshot_from(pool, recipient_id);
}

}  // namespace service::api
