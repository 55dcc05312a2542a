// The stores' contract, held by the PostgreSQL store: each test on a schema of its own on the
// shared throwaway server.
#include <utility>

#include "service_postgres.hpp"
#include "support/postgres_support.hpp"
#include "support/store_contract.hpp"

namespace contract {

class PostgresStore {
public:
    static PostgresStore open(std::vector<StoredOrder> orders,
                              std::vector<StoredShipment> shipments) {
        namespace pg = support::postgres;
        auto connected = service::db::PostgresRecipientRepository::connect(
            pg::fresh_schema(pg::shared_server()));
        if (!connected) {
            ADD_FAILURE() << connected.error();
            return PostgresStore(std::nullopt);
        }
        if (auto added = connected->add_orders(std::move(orders), std::move(shipments)); !added) {
            ADD_FAILURE() << added.error();
        }
        return PostgresStore(std::move(*connected));
    }

    std::expected<std::int64_t, SaveError> save_recipient(MergedRecipient recipient,
                                                          std::int64_t expected) {
        if (!repository_) {
            return std::unexpected(SaveError(not_connected()));
        }
        return repository_->save_recipient(std::move(recipient), expected);
    }
    std::expected<void, ServiceError> save_conflict_notes(std::string_view id,
                                                          std::vector<ConflictNote> notes) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return repository_->save_conflict_notes(id, std::move(notes));
    }
    std::expected<std::optional<StoredRecipient>, ServiceError> find_recipient(
        std::string_view id) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return repository_->find_recipient(id);
    }
    std::expected<std::optional<std::vector<ConflictNote>>, ServiceError> find_conflict_notes(
        std::string_view id) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return repository_->find_conflict_notes(id);
    }
    std::expected<service::api::RecipientSnapshot, ServiceError> snapshot(std::string_view id) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return service::api::recipient_snapshot(*repository_, id);
    }

private:
    explicit PostgresStore(std::optional<service::db::PostgresRecipientRepository> repository)
        : repository_(std::move(repository)) {}
    static ServiceError not_connected() {
        return {ServiceError::Kind::Unavailable, "the test could not connect"};
    }
    std::optional<service::db::PostgresRecipientRepository> repository_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, StoreContract, PostgresStore);

}  // namespace contract
