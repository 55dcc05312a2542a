// The stores' contract, held by the PostgreSQL store: each test on a schema of its own on the
// shared throwaway server, once as the role that owns the tables and once as an application
// role with no more than the rights to read and write their rows.
#include <type_traits>
#include <utility>
#include <variant>

#include "service_postgres.hpp"
#include "support/postgres_support.hpp"
#include "support/store_contract.hpp"

namespace contract {

namespace pg = support::postgres;

// Connects as the owner of a fresh schema, which the first connect sets up.
struct AsOwner {
    static std::string conninfo() { return pg::fresh_schema(pg::shared_server()); }
};

// Sets up a fresh schema with migrate as its owner, then connects as a role that may only use
// the schema and read and write the tables' rows.
struct AsApplicationRole {
    static std::string conninfo() {
        const pg::AppSchema schema = pg::application_schema(pg::shared_server());
        return schema.application_conninfo;
    }
};

// The store's results in the contract's shapes: its errors as the ServiceErrors they are.
template <typename T>
std::expected<T, ServiceError> as_contract(std::expected<T, service::db::PostgresError> result) {
    if (!result) {
        return std::unexpected(ServiceError(std::move(result.error())));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}
inline std::expected<std::int64_t, SaveError> as_contract(
    std::expected<std::int64_t, service::db::SaveError> result) {
    if (!result) {
        return std::unexpected(
            std::visit([](auto&& error) { return SaveError(std::forward<decltype(error)>(error)); },
                       std::move(result.error())));
    }
    return *result;
}

template <typename Role>
class PostgresStoreAs {
public:
    static PostgresStoreAs open(std::vector<StoredOrder> orders,
                                std::vector<StoredShipment> shipments) {
        auto connected = service::db::PostgresRecipientRepository::connect(Role::conninfo());
        if (!connected) {
            ADD_FAILURE() << connected.error();
            return PostgresStoreAs(std::nullopt);
        }
        if (auto added = connected->add_orders(std::move(orders), std::move(shipments)); !added) {
            ADD_FAILURE() << added.error();
        }
        return PostgresStoreAs(std::move(*connected));
    }

    std::expected<std::int64_t, SaveError> save_recipient(MergedRecipient recipient,
                                                          std::int64_t expected) {
        if (!repository_) {
            return std::unexpected(SaveError(not_connected()));
        }
        return as_contract(repository_->save_recipient(std::move(recipient), expected));
    }
    std::expected<std::int64_t, SaveError> save_merge(service::sync::MergeResult result,
                                                      std::int64_t expected) {
        if (!repository_) {
            return std::unexpected(SaveError(not_connected()));
        }
        return as_contract(repository_->save_merge(std::move(result), expected));
    }
    std::expected<void, ServiceError> save_conflict_notes(std::string_view id,
                                                          std::vector<ConflictNote> notes) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return as_contract(repository_->save_conflict_notes(id, std::move(notes)));
    }
    std::expected<std::optional<StoredRecipient>, ServiceError> find_recipient(
        std::string_view id) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return as_contract(repository_->find_recipient(id));
    }
    std::expected<std::optional<std::vector<ConflictNote>>, ServiceError> find_conflict_notes(
        std::string_view id) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return as_contract(repository_->find_conflict_notes(id));
    }
    std::expected<bool, ServiceError> erase_recipient(std::string_view id) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return as_contract(repository_->erase_recipient(id));
    }
    std::expected<service::api::RecipientSnapshot, ServiceError> snapshot(std::string_view id) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return service::api::recipient_snapshot(*repository_, id);
    }
    template <typename Providers>
    std::expected<std::int64_t, ServiceError> merge_and_save(std::string_view id,
                                                             Providers providers) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return as_contract(service::api::merge_and_save(*repository_, id, std::move(providers)));
    }

private:
    explicit PostgresStoreAs(std::optional<service::db::PostgresRecipientRepository> repository)
        : repository_(std::move(repository)) {}
    static ServiceError not_connected() {
        return {ServiceError::Kind::Unavailable, "the test could not connect"};
    }
    std::optional<service::db::PostgresRecipientRepository> repository_;
};

using PostgresStore = PostgresStoreAs<AsOwner>;
using PostgresApplicationRole = PostgresStoreAs<AsApplicationRole>;

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, StoreContract, PostgresStore);
INSTANTIATE_TYPED_TEST_SUITE_P(PostgresApplicationRole, StoreContract, PostgresApplicationRole);

}  // namespace contract
