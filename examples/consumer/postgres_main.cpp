// Connects to the PostgreSQL store named by the first argument (a libpq connection string) and
// prints what a lookup of "octocat" finds; without a reachable server it prints why not.
#include <service/service_postgres.hpp>

#include <iostream>

int main(int argc, char** argv) {
    using namespace service;
    const char* conninfo = argc > 1 ? argv[1] : "host=/nonexistent connect_timeout=1";
    auto repository = db::PostgresRecipientRepository::connect(conninfo);
    if (!repository) {
        std::cout << "not connected: " << repository.error() << '\n';
        return repository.error().kind() == ServiceError::Kind::Unavailable ? 0 : 1;
    }
    const auto snapshot = api::recipient_snapshot(*repository, "octocat");
    if (!snapshot) {
        std::cout << snapshot.error() << '\n';
        return 0;
    }
    std::cout << "octocat: " << snapshot->display_name << '\n';
    return 0;
}
