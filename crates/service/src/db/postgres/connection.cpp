#include "db/postgres/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace service::db::postgres {

namespace {

// How long a cancel request may take once a deadline has passed; the call's slack.
constexpr std::chrono::milliseconds kCancelGrace(100);

std::string trimmed(const char* text) {
    std::string out = text != nullptr ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// Whether `text` starts with a SQLSTATE and the ": " after it, as a verbose report writes it.
bool starts_with_sqlstate(std::string_view text) {
    constexpr std::size_t kLength = 5;
    return text.size() >= kLength + 2 && text.substr(kLength, 2) == ": " &&
           std::ranges::all_of(text.substr(0, kLength), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
           });
}

// libpq's account of a failure on one line: its sentences, and the server's last words when it
// closed the session, without their severity, SQLSTATE, context lines and indented
// explanations. The SQLSTATE of the last report that had one goes to `sqlstate`: a connection
// is opened with verbose reports, so that a refusal (a password, a missing database) says which.
std::string libpq_reason(const char* text, std::string* sqlstate = nullptr) {
    std::string_view rest = text != nullptr ? text : "";
    std::string out;
    while (!rest.empty()) {
        const std::string_view whole = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), whole.size() + 1));
        std::string line(whole);
        for (const std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
            for (std::size_t at = line.find(severity); at != std::string::npos;
                 at = line.find(severity, at + 1)) {
                const std::size_t code = at + severity.size();
                if (starts_with_sqlstate(std::string_view(line).substr(code))) {
                    if (sqlstate != nullptr) {
                        *sqlstate = line.substr(code, 5);
                    }
                    line.erase(code, 7);
                }
            }
            if (line.starts_with(severity)) {
                line.erase(0, severity.size());
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        if (line.empty() || line.starts_with('\t') || line.starts_with("CONTEXT:  ") ||
            line.starts_with("DETAIL:  ") || line.starts_with("HINT:  ") ||
            line.starts_with("LOCATION:  ")) {
            continue;
        }
        out.append(out.empty() ? "" : "; ").append(line);
    }
    return out;
}

Failure settings_failure(std::string reason) {
    return {.cause = Failure::Cause::Settings, .reason = std::move(reason)};
}

struct FreeOptions {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

bool is_uri(std::string_view conninfo) {
    return conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://");
}

// A URI whose password holds an unencoded '@' or '/' still parses, but libpq then reads the rest
// of the password as a host, a port or a database name, and would quote it back in a message.
// Such a URI has a second '@', or a '/' before its only '@', ahead of the query part.
bool password_spills(std::string_view uri) {
    uri.remove_prefix(uri.find("://") + 3);
    uri = uri.substr(0, uri.find('?'));
    const std::size_t at = uri.find('@');
    if (at == std::string_view::npos) {
        return false;
    }
    return uri.find('@', at + 1) != std::string_view::npos ||
           uri.substr(0, at).find('/') != std::string_view::npos;
}

// Each entry of a comma-separated list of ports is a number (or empty, for the default).
bool ports_are_numbers(std::string_view ports) {
    return std::ranges::all_of(ports, [](char c) { return c == ',' || (c >= '0' && c <= '9'); });
}

// A host that is not a socket folder holds no '@' or '/'.
bool hosts_are_names(std::string_view hosts) {
    while (!hosts.empty()) {
        const std::string_view host = hosts.substr(0, hosts.find(','));
        if (!host.starts_with('/') && host.find_first_of("@/") != std::string_view::npos) {
            return false;
        }
        hosts.remove_prefix(std::min(hosts.size(), host.size() + 1));
    }
    return true;
}

// Whether libpq knows `key` as a connection setting.
bool known_key(std::string_view key) {
    const std::unique_ptr<PQconninfoOption, FreeOptions> defaults(PQconndefaults());
    for (const PQconninfoOption* option = defaults.get(); option && option->keyword; ++option) {
        if (key == option->keyword) {
            return true;
        }
    }
    return false;
}

// A key spelt as libpq spells its own, so that naming it can quote nothing else.
bool key_like(std::string_view key) {
    return !key.empty() && key.size() <= 64 &&
           std::ranges::all_of(key, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The first key that libpq does not know, when that is what makes `conninfo` unparseable. Only
// a word standing where a key stands (before '=') is ever named, never a value.
std::optional<std::string> unknown_key(std::string_view conninfo) {
    const auto check = [](std::string_view key) -> std::optional<std::string> {
        if (key_like(key) && !known_key(key)) {
            return std::string(key);
        }
        return std::nullopt;
    };
    if (is_uri(conninfo)) {
        const std::size_t query = conninfo.find('?');
        for (std::string_view rest = query == std::string_view::npos ? std::string_view()
                                                                     : conninfo.substr(query + 1);
             !rest.empty();) {
            const std::string_view pair = rest.substr(0, rest.find('&'));
            rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
            if (const std::size_t equals = pair.find('='); equals != std::string_view::npos) {
                if (auto key = check(pair.substr(0, equals))) {
                    return key;
                }
            }
        }
        return std::nullopt;
    }
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t at = 0;
    const auto skip_space = [&] {
        while (at < conninfo.size() && space(conninfo[at])) {
            ++at;
        }
    };
    for (;;) {
        skip_space();
        if (at >= conninfo.size()) {
            return std::nullopt;
        }
        const std::size_t key_start = at;
        while (at < conninfo.size() && conninfo[at] != '=' && !space(conninfo[at])) {
            ++at;
        }
        const std::string_view key = conninfo.substr(key_start, at - key_start);
        skip_space();
        if (at >= conninfo.size() || conninfo[at] != '=') {
            return std::nullopt;  // no '=': the word may be a value, so nothing is named
        }
        if (auto unknown = check(key)) {
            return unknown;
        }
        ++at;
        skip_space();
        if (at < conninfo.size() && conninfo[at] == '\'') {
            for (++at; at < conninfo.size() && conninfo[at] != '\''; ++at) {
                at += conninfo[at] == '\\' ? std::size_t{1} : std::size_t{0};
            }
            ++at;
        } else {
            for (; at < conninfo.size() && !space(conninfo[at]); ++at) {
                at += conninfo[at] == '\\' ? std::size_t{1} : std::size_t{0};
            }
        }
    }
}

}  // namespace

std::expected<Settings, Failure> Settings::parse(std::string_view conninfo) {
    char* error = nullptr;
    const std::string text(conninfo);
    const std::unique_ptr<PQconninfoOption, FreeOptions> options(
        PQconninfoParse(text.c_str(), &error));
    if (!options) {
        // libpq's reason quotes the string, which may hold a password: it is not passed on.
        PQfreemem(error);
        if (const std::optional<std::string> key = unknown_key(conninfo)) {
            return std::unexpected(settings_failure(
                "the connection string could not be parsed: it names an unknown key " + *key));
        }
        return std::unexpected(settings_failure("the connection string could not be parsed"));
    }
    if (is_uri(conninfo) && password_spills(conninfo)) {
        return std::unexpected(settings_failure(
            "the connection string is malformed in its user information: percent-encode '@' "
            "and '/' in the password"));
    }
    Settings settings;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        const std::string_view keyword = option->keyword;
        if ((keyword == "port" && !ports_are_numbers(option->val)) ||
            (keyword == "host" && !hosts_are_names(option->val))) {
            return std::unexpected(settings_failure("the connection string is malformed at its " +
                                                    std::string(keyword)));
        }
        if (keyword == "connect_timeout") {
            // As libpq reads it: whole seconds, at least 2; zero or less waits indefinitely.
            const long seconds = std::strtol(option->val, nullptr, 10);
            if (seconds > 0) {
                settings.connect_timeout_ = std::chrono::seconds(std::max(seconds, 2L));
            }
        }
        settings.keywords_.emplace_back(keyword);
        settings.values_.emplace_back(option->val);
    }
    return settings;
}

void Settings::add_default(std::string_view keyword, std::string value) {
    if (std::ranges::find(keywords_, keyword) == keywords_.end()) {
        keywords_.emplace_back(keyword);
        values_.push_back(std::move(value));
    }
}

void Settings::add_tcp_defaults(std::chrono::milliseconds timeout) {
    // A peer that stops answering is given up within about the call's timeout: probes start
    // after half of it and three unanswered ones a second apart end the connection, and data
    // left unacknowledged for the whole timeout ends it too.
    const auto idle = std::max<std::int64_t>(1, timeout.count() / 2000);
    add_default("keepalives", "1");
    add_default("keepalives_idle", std::to_string(idle));
    add_default("keepalives_interval", "1");
    add_default("keepalives_count", "3");
    add_default("tcp_user_timeout", std::to_string(std::max<std::int64_t>(1, timeout.count())));
}

Field Result::value(int row, int column) const noexcept {
    if (PQgetisnull(result_.get(), row, column) != 0) {
        return std::nullopt;
    }
    return std::string_view(PQgetvalue(result_.get(), row, column),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

struct Canceller::Slot {
    std::mutex mutex;
    std::condition_variable answered;
    bool busy = false;  // a cancel request is outstanding
};

Canceller::Canceller() : slot_(std::make_shared<Slot>()) {}

void Canceller::cancel(PGconn* conn, std::chrono::milliseconds grace) const noexcept {
    PGcancel* request = PQgetCancel(conn);
    if (request == nullptr) {
        return;
    }
    std::unique_lock lock(slot_->mutex);
    if (slot_->busy) {
        PQfreeCancel(request);
        return;
    }
    slot_->busy = true;
    try {
        std::thread([slot = slot_, request] {
            std::array<char, 256> ignored{};
            PQcancel(request, ignored.data(), static_cast<int>(ignored.size()));
            PQfreeCancel(request);
            const std::lock_guard done(slot->mutex);
            slot->busy = false;
            slot->answered.notify_all();
        }).detach();
    } catch (...) {
        // No thread to be had (a process or memory limit): the cancel is dropped.
        slot_->busy = false;
        PQfreeCancel(request);
        return;
    }
    slot_->answered.wait_for(lock, grace, [&] { return !slot_->busy; });
}

std::expected<Connection, Failure> Connection::open(const Settings& settings, Deadline deadline,
                                                    Canceller canceller) {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    keywords.reserve(settings.keywords_.size() + 1);
    values.reserve(settings.values_.size() + 1);
    for (std::size_t i = 0; i < settings.keywords_.size(); ++i) {
        keywords.push_back(settings.keywords_[i].c_str());
        values.push_back(settings.values_[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    if (settings.connect_timeout_ && Clock::now() + *settings.connect_timeout_ < deadline.at) {
        deadline = Deadline::after(*settings.connect_timeout_);
    }
    Connection connection(PQconnectStartParams(keywords.data(), values.data(), 0),
                          std::move(canceller));
    if (!connection.conn_) {
        return std::unexpected(Failure{.cause = Failure::Cause::Lost, .reason = "out of memory"});
    }
    ++connection.round_trips_;
    PGconn* conn = connection.conn_.get();
    // Notices (such as "already exists, skipping") are for a console, not for a library's user.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // A refused or ended session's report then carries its SQLSTATE, which lost() takes out of
    // the words; the server's own results carry theirs in fields.
    PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
    for (PostgresPollingStatusType status = PGRES_POLLING_WRITING;;) {
        if (PQstatus(conn) == CONNECTION_BAD || status == PGRES_POLLING_FAILED) {
            return std::unexpected(connection.lost());
        }
        if (status == PGRES_POLLING_OK) {
            break;
        }
        const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (!connection.wait(events, deadline)) {
            return std::unexpected(connection.timed_out(deadline));
        }
        status = PQconnectPoll(conn);
    }
    if (PQsetnonblocking(conn, 1) != 0) {
        return std::unexpected(connection.lost());
    }
    return connection;
}

bool Connection::wait(short events, Deadline deadline) const noexcept {
    pollfd socket{.fd = PQsocket(conn_.get()), .events = events, .revents = 0};
    if (socket.fd < 0) {
        return true;  // libpq reports the failure on its next step
    }
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int ready = poll(&socket, 1,
                               static_cast<int>(std::min<std::int64_t>(
                                   left.count(), std::numeric_limits<int>::max())));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return true;
        }
    }
}

std::expected<void, Failure> Connection::flush(Deadline deadline) {
    for (;;) {
        const int flushed = PQflush(conn_.get());
        if (flushed == 0) {
            return {};
        }
        if (flushed < 0) {
            return std::unexpected(lost());
        }
        // The server may be waiting for us to read before it reads more.
        if (!wait(POLLIN | POLLOUT, deadline)) {
            return std::unexpected(timed_out(deadline));
        }
        if (PQconsumeInput(conn_.get()) != 1) {
            return std::unexpected(lost());
        }
    }
}

std::expected<PGresult*, Failure> Connection::next_result(Deadline deadline) {
    while (PQisBusy(conn_.get()) != 0) {
        if (!wait(POLLIN, deadline)) {
            return std::unexpected(timed_out(deadline));
        }
        if (PQconsumeInput(conn_.get()) != 1) {
            return std::unexpected(lost());
        }
    }
    return PQgetResult(conn_.get());
}

std::expected<void, Failure> Connection::send_copy(std::string_view data, Deadline deadline) {
    // Sent in pieces that fit libpq's int lengths and keep its buffer small.
    constexpr std::size_t kPiece = std::size_t{1} << 20U;
    for (std::size_t at = 0; at < data.size();) {
        const std::string_view piece = data.substr(at, kPiece);
        const int queued = PQputCopyData(conn_.get(), piece.data(), static_cast<int>(piece.size()));
        if (queued < 0) {
            return std::unexpected(lost());
        }
        if (queued == 1) {
            at += piece.size();
        }
        if (auto flushed = flush(deadline); !flushed) {
            return flushed;
        }
    }
    for (;;) {
        const int ended = PQputCopyEnd(conn_.get(), nullptr);
        if (ended < 0) {
            return std::unexpected(lost());
        }
        if (auto flushed = flush(deadline); !flushed) {
            return flushed;
        }
        if (ended == 1) {
            return {};
        }
    }
}

std::expected<std::vector<Result>, Failure> Connection::read_results(
    Deadline deadline, std::span<const std::string_view> copy_data, bool keep_commands) {
    if (auto flushed = flush(deadline); !flushed) {
        return std::unexpected(std::move(flushed.error()));
    }
    std::vector<Result> results;
    std::optional<Failure> error;
    for (;;) {
        auto next = next_result(deadline);
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        if (*next == nullptr) {
            break;
        }
        Result result(*next);
        switch (result.status()) {
            case PGRES_TUPLES_OK: results.push_back(std::move(result)); break;
            case PGRES_COMMAND_OK:
                if (keep_commands) {
                    results.push_back(std::move(result));
                }
                break;
            case PGRES_COPY_IN: {
                // Each COPY answers only once its data has gone: one more wait on the server.
                ++round_trips_;
                if (copy_data.empty()) {
                    error = error.value_or(Failure{.cause = Failure::Cause::Lost,
                                                   .reason = "a COPY without data",
                                                   .sent = true});
                    PQputCopyEnd(conn_.get(), "no data");
                    break;
                }
                const std::string_view data = copy_data.front();
                copy_data = copy_data.subspan(1);
                if (auto copied = send_copy(data, deadline); !copied) {
                    return std::unexpected(std::move(copied.error()));
                }
                break;
            }
            case PGRES_FATAL_ERROR: error = error.value_or(server_error(result.get())); break;
            default: error = error.value_or(lost()); break;
        }
    }
    if (error) {
        return std::unexpected(ended(std::move(*error)));
    }
    if (broken()) {
        return std::unexpected(lost());
    }
    return results;
}

std::expected<Result, Failure> Connection::finish_request(Deadline deadline) {
    auto results = read_results(deadline, {}, true);
    if (!results) {
        return std::unexpected(std::move(results.error()));
    }
    if (results->empty()) {
        return std::unexpected(lost());
    }
    return std::move(results->back());
}

namespace {

struct Parameters {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

Parameters binary_parameters(std::span<const Field> parameters) {
    Parameters out;
    out.values.reserve(parameters.size());
    out.lengths.reserve(parameters.size());
    out.formats.assign(parameters.size(), 1);
    for (const Field& parameter : parameters) {
        // libpq reads a null pointer as NULL, so a present empty text needs a real address.
        out.values.push_back(parameter ? (parameter->empty() ? "" : parameter->data()) : nullptr);
        out.lengths.push_back(parameter ? static_cast<int>(parameter->size()) : 0);
    }
    return out;
}

}  // namespace

std::expected<void, Failure> Connection::prepare(const Statement& statement, Deadline deadline) {
    ++round_trips_;
    sent_ = false;
    if (PQsendPrepare(conn_.get(), statement.name, statement.sql,
                      static_cast<int>(statement.parameter_types.size()),
                      statement.parameter_types.data()) != 1) {
        return std::unexpected(lost());
    }
    sent_ = true;
    auto done = finish_request(deadline);
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return {};
}

std::expected<Result, Failure> Connection::execute(const Statement& statement,
                                                   std::span<const Field> parameters,
                                                   Deadline deadline) {
    const Parameters binary = binary_parameters(parameters);
    ++round_trips_;
    sent_ = false;
    if (PQsendQueryPrepared(conn_.get(), statement.name, static_cast<int>(parameters.size()),
                            binary.values.data(), binary.lengths.data(), binary.formats.data(),
                            1) != 1) {
        return std::unexpected(lost());
    }
    sent_ = true;
    return finish_request(deadline);
}

std::expected<std::vector<Result>, Failure> Connection::transaction(std::span<const Call> calls,
                                                                    Deadline deadline) {
    ++round_trips_;
    sent_ = false;
    PGconn* conn = conn_.get();
    if (PQenterPipelineMode(conn) != 1) {
        return std::unexpected(lost());
    }
    for (const Call& call : calls) {
        const Parameters binary = binary_parameters(call.parameters);
        if (PQsendQueryPrepared(conn, call.statement->name,
                                static_cast<int>(call.parameters.size()), binary.values.data(),
                                binary.lengths.data(), binary.formats.data(), 1) != 1) {
            return std::unexpected(lost());
        }
    }
    if (PQpipelineSync(conn) != 1) {
        return std::unexpected(lost());
    }
    sent_ = true;
    if (auto flushed = flush(deadline); !flushed) {
        return std::unexpected(std::move(flushed.error()));
    }
    std::vector<Result> results;
    results.reserve(calls.size());
    std::optional<Failure> error;
    // Each statement's results end with a null; the Sync's result ends the whole.
    for (std::size_t pending = calls.size(); pending > 0;) {
        auto next = next_result(deadline);
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        if (*next == nullptr) {
            --pending;
            continue;
        }
        Result result(*next);
        switch (result.status()) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK: results.push_back(std::move(result)); break;
            case PGRES_PIPELINE_ABORTED: break;  // after an earlier error
            case PGRES_FATAL_ERROR: error = error.value_or(server_error(result.get())); break;
            default: error = error.value_or(lost()); break;
        }
    }
    for (;;) {
        auto next = next_result(deadline);
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        if (*next == nullptr) {
            if (broken()) {
                error = error.value_or(lost());
                break;
            }
            continue;
        }
        const Result sync(*next);
        if (sync.status() == PGRES_PIPELINE_SYNC) {
            break;
        }
        error = error.value_or(lost());
        break;
    }
    if (PQexitPipelineMode(conn) != 1) {
        error = error.value_or(lost());
    }
    if (error) {
        return std::unexpected(ended(std::move(*error)));
    }
    if (broken()) {
        return std::unexpected(lost());
    }
    return results;
}

std::expected<Result, Failure> Connection::execute(const char* sql,
                                                   std::span<const std::string> parameters,
                                                   Deadline deadline) {
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const std::string& parameter : parameters) {
        values.push_back(parameter.c_str());
    }
    ++round_trips_;
    sent_ = false;
    if (PQsendQueryParams(conn_.get(), sql, static_cast<int>(parameters.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1) {
        return std::unexpected(lost());
    }
    sent_ = true;
    return finish_request(deadline);
}

std::expected<std::vector<Result>, Failure> Connection::run(
    const char* sql, Deadline deadline, std::span<const std::string_view> copy_data) {
    ++round_trips_;
    sent_ = false;
    if (PQsendQuery(conn_.get(), sql) != 1) {
        return std::unexpected(lost());
    }
    sent_ = true;
    return read_results(deadline, copy_data, false);
}

bool Connection::usable() noexcept {
    PGconn* conn = conn_.get();
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK ||
        PQtransactionStatus(conn) != PQTRANS_IDLE) {
        return false;
    }
    // An idle connection expects nothing from the server: anything readable is the server
    // closing it (a restart, an administrator) or about to, so it is not used again.
    pollfd socket{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
    return socket.fd >= 0 && poll(&socket, 1, 0) == 0;
}

bool Connection::in_recovery() const noexcept {
    const char* standby = PQparameterStatus(conn_.get(), "in_hot_standby");
    return standby != nullptr && std::strcmp(standby, "on") == 0;
}

Failure Connection::server_error(const PGresult* result) const {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    std::string message = trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    if (state == nullptr || message.empty()) {
        return lost();
    }
    Failure failure{.cause = Failure::Cause::Server,
                    .reason = "server error " + std::string(state) + ": " + message,
                    .sqlstate = state,
                    .sent = sent_};
    // Nothing in the words of 25006 says where writes must go.
    if (failure.sqlstate == "25006") {
        failure.reason.append(in_recovery()
                                  ? " (the server is a hot standby: send writes to the primary)"
                                  : " (the server is read-only: send writes to the primary)");
    }
    return failure;
}

Failure Connection::ended(Failure failure) const {
    // An error that ended the session (an administrator's termination, a shutdown) lost the
    // connection with whatever was in flight, in the server's words.
    if (failure.cause == Failure::Cause::Server && broken()) {
        failure.cause = Failure::Cause::Lost;
    }
    return failure;
}

Failure Connection::lost() const {
    std::string sqlstate;
    std::string reason = libpq_reason(conn_ ? PQerrorMessage(conn_.get()) : nullptr, &sqlstate);
    if (reason.empty()) {
        reason = "the connection was lost";
    }
    return {.cause = Failure::Cause::Lost,
            .reason = std::move(reason),
            .sqlstate = std::move(sqlstate),
            .sent = sent_};
}

Failure Connection::timed_out(Deadline deadline) {
    // The server is asked to stop the statement in flight, beside the call, which waits for
    // the request only briefly.
    if (sent_) {
        canceller_.cancel(conn_.get(), kCancelGrace);
    }
    // Closed, so the next call opens a new connection: the server ends the old session when
    // its cancel, its statement_timeout or its TCP settings catch up with it.
    conn_.reset();
    return {.cause = Failure::Cause::TimedOut,
            .reason = "timed out after " + std::to_string(deadline.budget.count()) + " ms",
            .sent = sent_};
}

}  // namespace service::db::postgres
