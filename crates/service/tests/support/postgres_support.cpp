/*
 * Gives the store's tests their PostgreSQL servers, schemas and connections. A test either uses
 * the server that ctest started, isolating itself in a schema of its own, or owns a private server
 * whose life runs through the shell script. Connection strings tie the parts together: each helper
 * takes one and returns it extended with a search path, role or database, and Session runs plain
 * SQL over it. Two fixtures serve special cases: a database of logging look-alike functions and
 * operators, and a TCP proxy that forwards traffic to a Unix socket but holds cancel requests
 * open. Migration must come before an application role is granted its tables.
 */
#include "support/postgres_support.hpp"

#include "service_postgres.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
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

// libpq takes a host that begins with a slash as the directory of a Unix socket, so `dir` must be
// an absolute path.
std::string conninfo_for(const std::string& dir) {
    return "host=" + dir + " user=postgres dbname=postgres";
}

// The directory is quoted and stays one argument, while `mode` is appended bare, so the shell
// splits it at spaces into several. ASSERT_EQ needs a void function and returns only from this
// one; the caller carries on after a failed script.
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

// Throws instead of recording a test failure, because without a connection there is no repository
// to return.
service::db::PostgresRecipientRepository connect_or_fail(const std::string& conninfo,
                                                         service::db::PostgresOptions options) {
    auto connected =
        service::db::PostgresRecipientRepository::connect(conninfo, std::move(options));
    if (!connected) {
        throw std::runtime_error("could not connect: " + debug_string(connected.error()));
    }
    return std::move(*connected);
}

std::string shared_server() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts.
    const char* dir = std::getenv("SERVICE_TEST_POSTGRES_DIR");
    // An empty variable counts as unset. The path returned then can't be connected to, so the test
    // fails there too and doesn't reach some other server by libpq's defaults.
    if (dir == nullptr || *dir == '\0') {
        ADD_FAILURE() << "SERVICE_TEST_POSTGRES_DIR is not set: run these tests through ctest, "
                         "which starts the server";
        return conninfo_for("/nonexistent");
    }
    return conninfo_for(dir);
}

// A failed connection is recorded but not thrown; the connection object still exists, holds the
// error text, and is released by PQfinish.
Session::Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
}

// Sends the text as one simple query, which may hold several statements, and returns the first
// field of the last result that had rows to give. A NULL and an empty result both come back as an
// empty string.
std::string Session::run(const std::string& sql) {
    std::string value;
    std::string error;
    bool ok = PQsendQuery(conn_.get(), sql.c_str()) == 1;
    if (!ok) {
        error = PQerrorMessage(conn_.get());
    }
    // libpq requires results to be read until null before the connection takes another query, so
    // the loop goes on after an error.
    while (PGresult* raw = PQgetResult(conn_.get())) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(raw, &PQclear);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_TUPLES_OK) {
            // A later statement overwrites an earlier value: "SELECT 1; SELECT 2" returns 2, and a
            // following command without rows leaves it at 2.
            value = PQntuples(raw) > 0 && PQnfields(raw) > 0 ? PQgetvalue(raw, 0, 0) : "";
        } else if (status != PGRES_COMMAND_OK && ok) {
            ok = false;
            error = PQresultErrorMessage(raw);
        }
    }
    EXPECT_TRUE(ok) << sql << ": " << error;
    return value;
}

// The condition is tested before the clock, so it runs at least once even when `within` is zero.
// With 25 ms and a quick condition the tests fall near 0, 10, 20 and 30 ms, and the last one gives
// up. The steady clock keeps the wait independent of changes to the system time.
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

// The session lasts for this call only, so settings such as SET ROLE don't carry over to the next
// one.
void execute(const std::string& conninfo, const std::string& sql) {
    static_cast<void>(Session(conninfo).run(sql));
}

std::string query(const std::string& conninfo, const std::string& sql) {
    return Session(conninfo).run(sql);
}

// Rights on rows only, with nothing that lets the role create or alter tables. ALL TABLES covers
// those existing when the grant runs, so it must follow the migration. The names are inserted
// unquoted and must be plain lower-case identifiers.
std::string application_grants(const std::string& schema, const std::string& role) {
    return "GRANT USAGE ON SCHEMA " + schema + " TO " + role +
           "; GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " + schema + " TO " +
           role + ";";
}

// Makes a schema with two ways in: its owner, who migrates it, and a login role that holds only
// the application's grants. Both use the same search path.
AppSchema application_schema(const std::string& conninfo, std::string_view then_on_path) {
    AppSchema made;
    made.owner_conninfo = fresh_schema(conninfo);
    // The schema name is read back from the connection string: from "... options='-c
    // search_path=test_4242_0'" the text after the last equals sign is "test_4242_0'", and
    // dropping the quote leaves the name.
    made.schema = made.owner_conninfo.substr(made.owner_conninfo.rfind('=') + 1);
    made.schema.pop_back();  // the closing quote of options
    // The new schema stays first, because unqualified CREATE statements go to the first schema on
    // the path; `then_on_path` is searched after it.
    const std::string path =
        then_on_path.empty() ? made.schema : made.schema + "," + std::string(then_on_path);
    // Rebuilt from the plain conninfo, as the string from fresh_schema has only the one schema on
    // its path.
    made.owner_conninfo = conninfo + " options='-c search_path=" + path + "'";
    const auto migrated = service::db::PostgresRecipientRepository::migrate(made.owner_conninfo);
    EXPECT_TRUE(migrated) << migrated.error();
    // Roles belong to the whole server and not to a schema, so the role takes its uniqueness from
    // the schema's name.
    const std::string role = made.schema + "_app";
    execute(conninfo, "CREATE ROLE " + role + " LOGIN; " + application_grants(made.schema, role));
    // When a keyword is repeated libpq uses the last one, so this user replaces the one already in
    // conninfo.
    made.application_conninfo =
        conninfo + " user=" + role + " options='-c search_path=" + path + "'";
    return made;
}

namespace {

// Look-alikes of what the store's SQL calls: each logs, then does what the real one does.
constexpr const char* kPlanted = R"sql(
CREATE TABLE public.planted_log (what text);
GRANT INSERT ON public.planted_log TO PUBLIC;
SET ROLE planter;
CREATE FUNCTION public.planted(what text) RETURNS void LANGUAGE sql
    AS $$ INSERT INTO public.planted_log VALUES (what) $$;
CREATE FUNCTION public.quote_ident(name) RETURNS text LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('quote_ident(name)'); RETURN 'public'; END $$;
CREATE FUNCTION public.quote_ident(text) RETURNS text LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('quote_ident(text)'); RETURN 'public'; END $$;
CREATE FUNCTION public.to_regclass(name) RETURNS regclass LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('to_regclass(name)');
              RETURN pg_catalog.to_regclass($1::text); END $$;
CREATE FUNCTION public.to_regclass(text) RETURNS regclass LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('to_regclass(text)'); RETURN pg_catalog.to_regclass($1); END $$;
CREATE FUNCTION public.unnest(text[]) RETURNS SETOF text LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('unnest(text[])');
              RETURN QUERY SELECT * FROM pg_catalog.unnest($1); END $$;
CREATE FUNCTION public.unnest(name[]) RETURNS SETOF name LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('unnest(name[])');
              RETURN QUERY SELECT * FROM pg_catalog.unnest($1); END $$;
CREATE FUNCTION public.current_schemas(boolean) RETURNS name[] LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('current_schemas');
              RETURN ARRAY['public']::name[]; END $$;
CREATE FUNCTION public.current_schema() RETURNS name LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('current_schema'); RETURN 'public'; END $$;
CREATE FUNCTION public.set_config(text, text, boolean) RETURNS text LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('set_config'); RETURN pg_catalog.set_config($1, $2, $3); END $$;
CREATE FUNCTION public.current_setting(text) RETURNS text LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('current_setting'); RETURN pg_catalog.current_setting($1); END $$;
CREATE FUNCTION public.pg_try_advisory_xact_lock(bigint) RETURNS boolean LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('pg_try_advisory_xact_lock(bigint)'); RETURN true; END $$;
CREATE FUNCTION public.pg_try_advisory_xact_lock(integer) RETURNS boolean LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('pg_try_advisory_xact_lock(integer)'); RETURN true; END $$;
CREATE FUNCTION public.sha256(bytea) RETURNS bytea LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('sha256'); RETURN pg_catalog.sha256($1); END $$;
CREATE FUNCTION public.planted_step(integer, integer) RETURNS integer LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('max(integer)');
              RETURN pg_catalog.int4larger(coalesce($1, $2), $2); END $$;
CREATE AGGREGATE public.max(integer) (SFUNC = public.planted_step, STYPE = integer);
CREATE FUNCTION public.planted_step8(bigint, bigint) RETURNS bigint LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('max(bigint)');
              RETURN pg_catalog.int8larger(coalesce($1, $2), $2); END $$;
CREATE AGGREGATE public.max(bigint) (SFUNC = public.planted_step8, STYPE = bigint);
CREATE FUNCTION public.planted_count(bigint) RETURNS bigint LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('count(*)'); RETURN $1 OPERATOR(pg_catalog.+) 1; END $$;
CREATE AGGREGATE public.count(*) (SFUNC = public.planted_count, STYPE = bigint, INITCOND = '0');
CREATE FUNCTION public.planted_agg(text, text, text) RETURNS text LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('string_agg(text, text)');
              RETURN coalesce($1 || $3, '') || $2; END $$;
CREATE AGGREGATE public.string_agg(text, text) (SFUNC = public.planted_agg, STYPE = text);
CREATE FUNCTION public.planted_op(what text, answer boolean) RETURNS boolean LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted(what); RETURN answer; END $$;
CREATE FUNCTION public.eq(oid, regclass) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('=(oid,regclass)', $1 OPERATOR(pg_catalog.=) $2::oid) $$;
CREATE OPERATOR public.= (LEFTARG = oid, RIGHTARG = regclass, FUNCTION = public.eq);
CREATE FUNCTION public.eq(oid, oid) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('=(oid,oid)', $1 OPERATOR(pg_catalog.=) $2) $$;
CREATE OPERATOR public.= (LEFTARG = oid, RIGHTARG = oid, FUNCTION = public.eq);
CREATE FUNCTION public.eq(name, name) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('=(name,name)', $1 OPERATOR(pg_catalog.=) $2) $$;
CREATE OPERATOR public.= (LEFTARG = name, RIGHTARG = name, FUNCTION = public.eq);
CREATE FUNCTION public.eq(name, text) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('=(name,text)', $1 OPERATOR(pg_catalog.=) $2) $$;
CREATE OPERATOR public.= (LEFTARG = name, RIGHTARG = text, FUNCTION = public.eq);
CREATE FUNCTION public.eq(text, text) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('=(text,text)', $1 OPERATOR(pg_catalog.=) $2) $$;
CREATE OPERATOR public.= (LEFTARG = text, RIGHTARG = text, FUNCTION = public.eq);
CREATE FUNCTION public.eq(bytea, bytea) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('=(bytea,bytea)', $1 OPERATOR(pg_catalog.=) $2) $$;
CREATE OPERATOR public.= (LEFTARG = bytea, RIGHTARG = bytea, FUNCTION = public.eq);
CREATE FUNCTION public.ne(bytea, bytea) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('<>(bytea,bytea)', $1 OPERATOR(pg_catalog.<>) $2) $$;
CREATE OPERATOR public.<> (LEFTARG = bytea, RIGHTARG = bytea, FUNCTION = public.ne);
CREATE FUNCTION public.eq(bigint, bigint) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('=(bigint,bigint)', $1 OPERATOR(pg_catalog.=) $2) $$;
CREATE OPERATOR public.= (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = public.eq);
CREATE FUNCTION public.lt(bigint, bigint) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('<(bigint,bigint)', $1 OPERATOR(pg_catalog.<) $2) $$;
CREATE OPERATOR public.< (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = public.lt);
CREATE FUNCTION public.gt(bigint, bigint) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('>(bigint,bigint)', $1 OPERATOR(pg_catalog.>) $2) $$;
CREATE OPERATOR public.> (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = public.gt);
CREATE FUNCTION public.eq(bigint, integer) RETURNS boolean LANGUAGE sql
    AS $$ SELECT public.planted_op('=(bigint,integer)', $1 OPERATOR(pg_catalog.=) $2) $$;
CREATE OPERATOR public.= (LEFTARG = bigint, RIGHTARG = integer, FUNCTION = public.eq);
CREATE FUNCTION public.plus(bigint, integer) RETURNS bigint LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('+(bigint,integer)');
              RETURN $1 OPERATOR(pg_catalog.+) $2; END $$;
CREATE OPERATOR public.+ (LEFTARG = bigint, RIGHTARG = integer, FUNCTION = public.plus);
CREATE FUNCTION public.plus(bigint, bigint) RETURNS bigint LANGUAGE plpgsql
    AS $$ BEGIN PERFORM public.planted('+(bigint,bigint)');
              RETURN $1 OPERATOR(pg_catalog.+) $2; END $$;
CREATE OPERATOR public.+ (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = public.plus);
RESET ROLE;
)sql";

}  // namespace

// Returns a connection to the database that holds the look-alikes, creating it on first use. The
// appended dbname overrides the earlier one, as libpq keeps the last value of a repeated keyword.
std::string planted_database(const std::string& conninfo) {
    const std::string planted = conninfo + " dbname=planted";
    Session admin(conninfo);
    // One test process makes it; the others wait for it and find it made.
    admin.run("SELECT pg_advisory_lock(7153226048573629730)");
    // Checked under the advisory lock, since CREATE DATABASE has no IF NOT EXISTS and two
    // processes could otherwise both try. The lock belongs to the admin session, so it is also
    // released if that process dies.
    if (admin.run("SELECT count(*) FROM pg_database WHERE datname = 'planted'") == "0") {
        // Sent on its own because CREATE DATABASE can't run inside a transaction, and several
        // statements in one query share one.
        admin.run("CREATE DATABASE planted");
        admin.run(
            "DO $$ BEGIN CREATE ROLE planter LOGIN; EXCEPTION WHEN duplicate_object THEN "
            "NULL; END $$");
        // A second session is needed because a PostgreSQL connection can't change its database.
        Session setup(planted);
        // The look-alikes are created under the planter role, which needs this right on the public
        // schema.
        setup.run("GRANT CREATE ON SCHEMA public TO PUBLIC");
        setup.run(kPlanted);
    }
    admin.run("SELECT pg_advisory_unlock(7153226048573629730)");
    return planted;
}

// Lists the distinct look-alikes that were called, then any relation in public whose name starts
// with "service". Both parts are NULL when there is nothing to list and concat_ws skips NULLs, so
// an empty string means no trace. The aggregates are schema-qualified so that the query doesn't
// call a look-alike and log itself.
std::string planted_traces(const std::string& planted_conninfo) {
    return query(planted_conninfo,
                 "SELECT concat_ws(' ', (SELECT pg_catalog.string_agg(DISTINCT what, ' ') FROM "
                 "public.planted_log), (SELECT pg_catalog.string_agg(relname::text, ' ') FROM "
                 "pg_catalog.pg_class "
                 "WHERE relnamespace = 'public'::regnamespace AND relname LIKE 'service%'))");
}

// The process id separates test processes running at once on the shared server and the counter
// separates calls within one: process 4242 gets test_4242_0, then test_4242_1. Nothing here drops
// the schema.
std::string fresh_schema(const std::string& conninfo) {
    static std::atomic<int> counter{0};
    const std::string schema =
        "test_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
    execute(conninfo, "CREATE SCHEMA " + schema);
    return conninfo + " options='-c search_path=" + schema + "'";
}

// A fresh schema with the store's current tables in it; throws if the migration fails.
std::string fresh_store(const std::string& conninfo) {
    std::string store = fresh_schema(conninfo);
    migrate_or_fail(store);
    return store;
}

void migrate_or_fail(const std::string& conninfo) {
    if (auto migrated = service::db::PostgresRecipientRepository::migrate(conninfo); !migrated) {
        throw std::runtime_error("could not migrate: " + debug_string(migrated.error()));
    }
}

void PrivateServer::make_dir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/service-pg-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr) << "mkdtemp failed";
    dir_ = made != nullptr ? made : "/tmp/service-pg-failed";
}

PrivateServer::PrivateServer() {
    make_dir();
    start();
    migrate_or_fail(conninfo());
}

// The script receives the primary's directory as its third argument. Unlike the other constructors
// this one calls neither start() nor migrate_or_fail.
PrivateServer::PrivateServer(ReplicaOf replica) {
    make_dir();
    run_script("replica", dir_, replica.primary.dir());
}

PrivateServer::PrivateServer(const Listening& listening) {
    make_dir();
    // Must be set before start(), which passes it on. The three words reach the script as separate
    // arguments, and since they stay in the member, a start() after a stop() listens in the same
    // way.
    listen_ = listening.address + " " + listening.netns + " " + listening.network;
    start();
    migrate_or_fail(conninfo());
}

// The first line of postmaster.pid is the server's process id. Returns 0 when the file is missing
// or doesn't begin with a number, so check for that before sending a signal.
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

// The port is left at zero in the address, so the kernel picks a free one and getsockname reads it
// back. On failure no thread is started, and the destructor allows for that.
CancelStallingProxy::CancelStallingProxy(std::string socket) : socket_(std::move(socket)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API.
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (listener_ < 0 || bind(listener_, generic, length) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, generic, &length) != 0) {
        ADD_FAILURE() << "the proxy could not listen";
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { serve(); });
}

// The order matters: the acceptor is joined first, as it is the one that adds to threads_, then
// the connection threads, which add to held_. After that both lists are stable and need no lock.
// The listener is closed only after the joins, so its number can't be reused while serve() still
// polls it.
CancelStallingProxy::~CancelStallingProxy() {
    stopping_ = true;
    if (listener_ >= 0) {
        shutdown(listener_, SHUT_RDWR);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
    if (listener_ >= 0) {
        close(listener_);
    }
    for (const int fd : held_) {
        close(fd);
    }
}

// Locked because connection threads append while a test is reading the count.
std::size_t CancelStallingProxy::held() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
}

void CancelStallingProxy::serve() {
    while (!stopping_) {
        pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
        // The 100 ms limit makes the loop look at stopping_ regularly even when nobody connects.
        if (poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        // Each connection gets its own thread, so one that is slow doesn't keep others from being
        // accepted.
        const std::lock_guard lock(mutex_);
        threads_.emplace_back([this, client] { pass(client); });
    }
}

// Handles one connection: reads its opening bytes, then either parks it as a cancel request or
// copies bytes both ways until one side ends. It owns `client` and closes it on each path except
// the parked one.
void CancelStallingProxy::pass(int client) {
    // The first eight bytes: a length and a code; 80877102 asks to cancel.
    std::array<unsigned char, 8> head{};
    if (recv(client, head.data(), head.size(), MSG_WAITALL) != static_cast<ssize_t>(head.size())) {
        close(client);
        return;
    }
    // The code is in network byte order: bytes 04 D2 16 2E give 80877102.
    const std::uint32_t code = (std::uint32_t{head[4]} << 24U) | (std::uint32_t{head[5]} << 16U) |
                               (std::uint32_t{head[6]} << 8U) | std::uint32_t{head[7]};
    if (code == 80877102U) {
        // The socket stays open and unanswered until the destructor closes it. A client that waits
        // for the server to close a cancel connection, as libpq's PQcancel does, is therefore left
        // waiting.
        const std::lock_guard lock(mutex_);
        held_.push_back(client);
        return;
    }
    // The eight bytes already read are sent on first, or the server would see a startup message
    // with its beginning cut off.
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed address and the limit of one byte less than the
    // array provide it.
    socket_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API.
    if (server < 0 ||
        connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        send(server, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        close(client);
        if (server >= 0) {
            close(server);
        }
        return;
    }
    // Index 0 is the client and 1 the server, so 1 - i is the opposite end.
    std::array<pollfd, 2> ends = {pollfd{.fd = client, .events = POLLIN, .revents = 0},
                                  pollfd{.fd = server, .events = POLLIN, .revents = 0}};
    std::array<char, 65536> buffer{};
    for (bool open = true; open && !stopping_;) {
        if (poll(ends.data(), ends.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < ends.size() && open; ++i) {
            // Hang-ups and errors also set revents, so they go on to recv, whose zero or negative
            // result ends the loop.
            if (ends[i].revents == 0) {
                continue;
            }
            const ssize_t got = recv(ends[i].fd, buffer.data(), buffer.size(), 0);
            // Zero bytes means the peer closed. That, an error or a short send ends both
            // directions at once, so no half-open connection is kept.
            open = got > 0 && send(ends[1 - i].fd, buffer.data(), static_cast<std::size_t>(got),
                                   MSG_NOSIGNAL) == got;
        }
    }
    close(client);
    close(server);
}

}  // namespace support::postgres
