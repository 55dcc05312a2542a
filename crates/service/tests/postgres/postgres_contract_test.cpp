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
    static std::string conninfo() { return pg::fresh_store(pg::shared_server()); }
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

// The same application role with public on its path after the store's schema, in a database
// where a role that may create in public planted look-alikes of everything the store's SQL
// calls: none of them may run, and no row may land in public.
struct BesidePlantedObjects {
    static std::string database() { return pg::planted_database(pg::shared_server()); }
    static std::string conninfo() {
        return pg::application_schema(database(), "public").application_conninfo;
    }
    static void verify() {
        EXPECT_EQ(pg::planted_traces(database()), "") << "planted objects ran, or rows went there";
    }
};

// One store object, a repository or a pool, connected as Role says.
template <typename Role, typename Store = service::db::PostgresRecipientRepository>
class PostgresStoreAs {
public:
    static PostgresStoreAs open(std::vector<StoredOrder> orders,
                                std::vector<StoredShipment> shipments) {
        auto connected = Store::connect(Role::conninfo());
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
    std::expected<std::vector<std::optional<StoredRecipient>>, ServiceError> find_recipients(
        std::span<const std::string_view> ids) {
        if (!repository_) {
            return std::unexpected(not_connected());
        }
        return as_contract(repository_->find_recipients(ids));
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

    PostgresStoreAs(PostgresStoreAs&&) noexcept = default;
    PostgresStoreAs& operator=(PostgresStoreAs&&) noexcept = default;
    PostgresStoreAs(const PostgresStoreAs&) = delete;
    PostgresStoreAs& operator=(const PostgresStoreAs&) = delete;
    ~PostgresStoreAs() {
        if constexpr (requires { Role::verify(); }) {
            if (repository_) {
                Role::verify();
            }
        }
    }

private:
    explicit PostgresStoreAs(std::optional<Store> repository)
        : repository_(std::move(repository)) {}
    static ServiceError not_connected() {
        return {ServiceError::Kind::Unavailable, "the test could not connect"};
    }
    std::optional<Store> repository_;
};

using PostgresStore = PostgresStoreAs<AsOwner>;
using PostgresBesidePlantedObjects = PostgresStoreAs<BesidePlantedObjects>;
using PostgresApplicationRole = PostgresStoreAs<AsApplicationRole>;
using PostgresPool = PostgresStoreAs<AsOwner, service::db::PostgresRecipientPool>;

INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, StoreContract, PostgresStore);
INSTANTIATE_TYPED_TEST_SUITE_P(PostgresApplicationRole, StoreContract, PostgresApplicationRole);
INSTANTIATE_TYPED_TEST_SUITE_P(PostgresPool, StoreContract, PostgresPool);
INSTANTIATE_TYPED_TEST_SUITE_P(PostgresBesidePlantedObjects, StoreContract,
                               PostgresBesidePlantedObjects);

// Connecting, a reconnect after the session was ended, and migrate's steps from the first
// release on, all with public on the path beside the planted objects: none of them runs.
TEST(PostgresPlanted, NothingPlantedRunsThroughMigrateAndReconnects) {
    const std::string planted = BesidePlantedObjects::database();
    const pg::AppSchema schema = pg::application_schema(planted, "public");
    {
        auto repository = pg::connect_or_fail(schema.application_conninfo);
        ASSERT_EQ(repository.save_recipient({.recipient_id = "octocat"}, 0), 1);
        pg::execute(planted,
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                    "usename = '" +
                        schema.schema + "_app'");
        const auto found = repository.find_recipient("octocat");
        ASSERT_TRUE(found && *found) << "after the reconnect";
        EXPECT_EQ(repository.save_recipient({.recipient_id = "octocat"}, 1), 2);
        EXPECT_TRUE(repository.erase_recipient("octocat"));
        EXPECT_TRUE(repository.add_orders({{.order_id = "o", .recipient_id = "r"}}, {}));
    }
    // migrate again over tables it finds, and over none (a schema of its own, made empty).
    EXPECT_TRUE(service::db::PostgresRecipientRepository::migrate(schema.owner_conninfo));
    const std::string empty = pg::fresh_schema(planted);
    const std::string name =
        empty.substr(empty.rfind('=') + 1, empty.size() - empty.rfind('=') - 2);
    EXPECT_TRUE(service::db::PostgresRecipientRepository::migrate(
        planted + " options='-c search_path=" + name + ",public'"));
    BesidePlantedObjects::verify();
}

}  // namespace contract
