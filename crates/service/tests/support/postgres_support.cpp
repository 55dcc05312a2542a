#include "support/postgres_support.hpp"

#include "service_postgres.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#ifndef SERVICE_TEST_POSTGRES_SCRIPT
#error "SERVICE_TEST_POSTGRES_SCRIPT must name postgres_server.sh"
#endif

namespace support::postgres {

namespace {

std::string conninfo_for(const std::string& dir) {
    return "host=" + dir + " user=postgres dbname=postgres";
}

void run_script(const std::string& action, const std::string& dir, std::string_view mode = {}) {
    // The test process owns the server: should it die, the script's watchdog removes it.
    std::string command = "SERVICE_TEST_OWNER_PID=" + std::to_string(getpid()) +
                          " bash '" SERVICE_TEST_POSTGRES_SCRIPT "' " + action + " '" + dir + "'";
    if (!mode.empty()) {
        command.append(" ").append(mode);
    }
    // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): a fixed script on test-made paths.
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << command;
}

}  // namespace

service::db::PostgresRecipientRepository connect_or_fail(const std::string& conninfo,
                                                         service::db::PostgresOptions options) {
    auto connected = service::db::PostgresRecipientRepository::connect(conninfo, options);
    if (!connected) {
        throw std::runtime_error("could not connect: " + debug_string(connected.error()));
    }
    return std::move(*connected);
}

std::string shared_server() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts.
    const char* dir = std::getenv("SERVICE_TEST_POSTGRES_DIR");
    if (dir == nullptr || *dir == '\0') {
        ADD_FAILURE() << "SERVICE_TEST_POSTGRES_DIR is not set: run these tests through ctest, "
                         "which starts the server";
        return conninfo_for("/nonexistent");
    }
    return conninfo_for(dir);
}

Session::Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
}

std::string Session::run(const std::string& sql) {
    std::string value;
    std::string error;
    bool ok = PQsendQuery(conn_.get(), sql.c_str()) == 1;
    if (!ok) {
        error = PQerrorMessage(conn_.get());
    }
    while (PGresult* raw = PQgetResult(conn_.get())) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(raw, &PQclear);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_TUPLES_OK) {
            value = PQntuples(raw) > 0 && PQnfields(raw) > 0 ? PQgetvalue(raw, 0, 0) : "";
        } else if (status != PGRES_COMMAND_OK && ok) {
            ok = false;
            error = PQresultErrorMessage(raw);
        }
    }
    EXPECT_TRUE(ok) << sql << ": " << error;
    return value;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void execute(const std::string& conninfo, const std::string& sql) {
    static_cast<void>(Session(conninfo).run(sql));
}

std::string query(const std::string& conninfo, const std::string& sql) {
    return Session(conninfo).run(sql);
}

std::string application_grants(const std::string& schema, const std::string& role) {
    return "GRANT USAGE ON SCHEMA " + schema + " TO " + role +
           "; GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " + schema + " TO " +
           role + ";";
}

AppSchema application_schema(const std::string& conninfo) {
    AppSchema made;
    made.owner_conninfo = fresh_schema(conninfo);
    made.schema = made.owner_conninfo.substr(made.owner_conninfo.rfind('=') + 1);
    made.schema.pop_back();  // the closing quote of options
    const auto migrated = service::db::PostgresRecipientRepository::migrate(made.owner_conninfo);
    EXPECT_TRUE(migrated) << migrated.error();
    const std::string role = made.schema + "_app";
    execute(conninfo, "CREATE ROLE " + role + " LOGIN; " + application_grants(made.schema, role));
    made.application_conninfo =
        conninfo + " user=" + role + " options='-c search_path=" + made.schema + "'";
    return made;
}

std::string fresh_schema(const std::string& conninfo) {
    static std::atomic<int> counter{0};
    const std::string schema =
        "test_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
    execute(conninfo, "CREATE SCHEMA " + schema);
    return conninfo + " options='-c search_path=" + schema + "'";
}

void PrivateServer::make_dir() {
    char pattern[] = "/tmp/service-pg-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr) << "mkdtemp failed";
    dir_ = made != nullptr ? made : "/tmp/service-pg-failed";
}

PrivateServer::PrivateServer() {
    make_dir();
    start();
}

PrivateServer::PrivateServer(ReplicaOf replica) {
    make_dir();
    run_script("replica", dir_, replica.primary.dir());
}

PrivateServer::PrivateServer(const Listening& listening) {
    make_dir();
    listen_ = listening.address + " " + listening.netns + " " + listening.network;
    start();
}

int PrivateServer::pid() const {
    std::ifstream pid_file(dir_ + "/data/postmaster.pid");
    int pid = 0;
    pid_file >> pid;
    return pid;
}

PrivateServer::~PrivateServer() {
    run_script("destroy", dir_);
}

std::string PrivateServer::conninfo() const {
    return conninfo_for(dir_);
}

void PrivateServer::stop(std::string_view mode) {
    run_script("stop", dir_, mode);
}

void PrivateServer::start() {
    run_script("start", dir_, listen_);
}

}  // namespace support::postgres
