// Helpers for the tests of the PostgreSQL store: the shared throwaway server that the ctest
// fixture starts, a schema of its own for each test, private servers that a test may stop and
// start, and plain SQL for what only a test may do to the tables. For one thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace support::postgres {

// The connection string of the shared server (its socket folder comes from the environment
// variable SERVICE_TEST_POSTGRES_DIR, which the ctest fixture sets). Fails the test when unset.
[[nodiscard]] std::string shared_server();

// Creates a new, empty schema on the server `conninfo` names and returns a connection string
// whose search_path is that schema, so that each test sees only its own tables.
[[nodiscard]] std::string fresh_schema(const std::string& conninfo);

// Runs `sql` on `conninfo`'s server; fails the test on an error.
void execute(const std::string& conninfo, const std::string& sql);

// A server of the test's own in a new temporary folder, started on construction and removed
// on destruction; it can be stopped and started again in between.
class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // A connection string for its postgres database.
    [[nodiscard]] std::string conninfo() const;
    // mode: "fast" (clients are told) or "immediate" (as after a crash).
    void stop(std::string_view mode = "fast");
    void start();

private:
    std::string dir_;
};

}  // namespace support::postgres
