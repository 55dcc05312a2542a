// service-store: the PostgreSQL store's operations for operators and deployment jobs (status,
// migrate with a dry run, ping, erase), a thin program over the library's public interface.
#include <service/service_postgres.hpp>
#include <service/version.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using service::db::PostgresError;
using service::db::PostgresOptions;
using service::db::PostgresRecipientRepository;

// Printed unchanged by --help. The commands, options and exit statuses described here are carried
// out by parse, run, failed and usage_error, so a change there needs a change here. The default
// timeouts are only quoted: this program sets none and leaves PostgresOptions as constructed
// unless --timeout is given.
constexpr std::string_view kUsage =
    R"(usage: service-store [--dsn CONNINFO] [--timeout SECONDS] COMMAND

Commands:
  status             where the store's tables are, their schema version and the oldest
                     version they serve, the version this library needs, and whether the
                     server accepts writes; exit status 0 only when the store is ready for
                     this library (connect would succeed and saves could be written)
  migrate            creates the tables or brings them up to this library's version, never
                     stopping the writers of a running release; reports each step
  migrate --dry-run  prints the SQL migrate would run on the tables it finds (a script to
                     review or apply with psql) and changes nothing
  ping               one round trip to the server
  erase ID           removes the recipient stored under ID with its notes, orders and
                     shipments, and says whether anything was removed

Options:
  --dsn CONNINFO     a libpq connection string (key=value or URI); without it, libpq's
                     environment (PGHOST, PGPORT, PGDATABASE, PGUSER, ...) and ~/.pgpass
  --timeout SECONDS  the bound on the command (for migrate, on the whole migration; default
                     10 s, and 3600 s for migrate); a lock that would hold up other sessions
                     is waited for at most 0.5 s at a time
  --help             this text

Exit status: 0 on success; 1 when the store refused or failed (the message goes to standard
error), or status found it not ready; 2 for a command line that cannot be used.
)";

// A text from the server or the command line, with every control character written as \xNN,
// so that nothing printed can steer a terminal or forge a line of a log.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for being
        // below 0x20; as unsigned values they are copied through, so UTF-8 text stays as it is.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // Room for the backslash, the x, two hex digits and the terminating zero; a newline
            // becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out.append(escaped);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

int failed(const PostgresError& error) {
    std::cerr << "service-store: " << printable(error.message()) << '\n';
    return 1;
}

int usage_error(std::string_view what) {
    std::cerr << "service-store: " << printable(what) << "\n(service-store --help says how)\n";
    return 2;
}

// Seconds as a whole or decimal number above zero (to the millisecond), in milliseconds.
std::optional<std::chrono::milliseconds> seconds(std::string_view text) {
    // Without a point, find gives npos and substr(0, npos) is the whole text, so "10" has no
    // fraction.
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Seven digits at most keep the sums below far from overflowing. The last condition refuses
    // "5.", and "1.2.3" fails because its fraction "2.3" is not all digits; signs and blanks fail
    // the digit test too.
    if (whole.empty() || whole.size() > 7 || !digits(whole) || fraction.size() > 3 ||
        !digits(fraction) || (point != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    std::int64_t millis = 0;
    for (const char c : whole) {
        millis = millis * 10 + (c - '0');
    }
    // Always appends three digits, filling up with zeros: "1.5" goes 1, 15, 150, 1500
    // milliseconds.
    for (std::size_t i = 0; i < 3; ++i) {
        millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    // Zero in any spelling is refused, and the upper bound is the largest 32-bit signed integer,
    // so "2147483.647" is the greatest value accepted.
    if (millis <= 0 || millis > 2147483647) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(millis);
}

struct CommandLine {
    std::string dsn;
    // Left unset without --timeout, in which case run keeps the library's defaults.
    std::optional<std::chrono::milliseconds> timeout;
    bool dry_run = false;
    bool help = false;
    std::vector<std::string> words;  // the command and its arguments
};

// The command line, or the reason it cannot be used.
std::optional<std::string> parse(const std::vector<std::string_view>& args, CommandLine& line) {
    // The result is inverted from what one might expect: a text means refusal and nullopt means
    // success. Options may stand before or after the command, and a repeated --dsn or --timeout
    // overrides the earlier one.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Accepts both "--dsn=X" and "--dsn X". Only the first "=" after the name separates, so
        // "--dsn=host=db" gives "host=db". In the second form the index is advanced through the
        // reference capture, so the loop does not read the value again as an argument. A longer
        // name such as "--dsnx" matches neither form and yields nullopt.
        const auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
                return arg.substr(name.size() + 1);
            }
            if (arg == name && i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--dry-run") {
            line.dry_run = true;
        } else if (arg.starts_with("--dsn")) {
            const auto dsn = value("--dsn");
            if (!dsn) {
                return "--dsn needs a connection string";
            }
            line.dsn = *dsn;
        } else if (arg.starts_with("--timeout")) {
            const auto text = value("--timeout");
            // A missing value and an unusable number both end as nullopt and share one message.
            line.timeout = text ? seconds(*text) : std::nullopt;
            if (!line.timeout) {
                return "--timeout needs a number of seconds above 0, up to 2147483";
            }
        } else if (arg.starts_with("--")) {
            return "unknown option " + std::string(arg);
        } else {
            line.words.emplace_back(arg);
        }
    }
    return std::nullopt;
}

int status(const std::string& dsn, const PostgresOptions& options) {
    const auto found = PostgresRecipientRepository::status(dsn, options);
    if (!found) {
        return failed(found.error());
    }
    std::cout << "search_path:     " << printable(found->search_path) << '\n';
    if (const std::optional<std::string>& schema = found->schema) {
        std::cout << "schema:          " << printable(*schema) << '\n'
                  << "schema version:  " << found->version << " (serves libraries of version "
                  << found->oldest_version << " and later)\n";
    } else {
        std::cout << "schema:          none holds the store's tables\n";
    }
    std::cout << "library needs:   " << found->library_version << " (service "
              << SERVICE_VERSION_STRING << ")\n"
              << "accepts writes:  " << (found->accepts_writes ? "yes" : "no") << '\n'
              << "ready:           " << (found->ready() ? "yes" : "no") << '\n';
    // The library's own reason takes precedence; the text about writes is used only when it gave
    // none.
    if (const std::optional<std::string>& refusal = found->refusal) {
        std::cout << "why not:         " << printable(*refusal) << '\n';
    } else if (!found->accepts_writes) {
        std::cout << "why not:         the server accepts no writes (a standby or read-only)\n";
    }
    // The report is printed either way, and the exit status lets a deployment job test readiness
    // without reading it.
    return found->ready() ? 0 : 1;
}

int migrate(const std::string& dsn, PostgresOptions options, bool dry_run) {
    if (dry_run) {
        const auto plan = PostgresRecipientRepository::migration_plan(dsn, options);
        if (!plan) {
            return failed(plan.error());
        }
        // The script is printed raw: printable would turn its line breaks into \x0a and psql could
        // not run it.
        std::cout << *plan;
        return 0;
    }
    // Set only on the path that really migrates; the options were taken by value, so the caller's
    // stay unchanged.
    options.on_migration_progress = [](std::string_view line) {
        // Flushed at once: a deployment job's log shows a long step while it runs.
        std::cout << "migrate: " << printable(line) << '\n' << std::flush;
    };
    const auto migrated = PostgresRecipientRepository::migrate(dsn, options);
    if (!migrated) {
        return failed(migrated.error());
    }
    std::cout << "migrate: done\n";
    return 0;
}

int run(const CommandLine& line) {
    // The caller must make sure there is at least one word, as main does; with none, front() would
    // be undefined and the count of arguments below would wrap around.
    const std::string& command = line.words.front();
    PostgresOptions options;
    if (line.timeout && command == "migrate") {
        // The whole migration; its quick statements keep the shorter of the two.
        options.migration_timeout = *line.timeout;
        // With --timeout 60 and the usual 10 s, the migration may take 60 s while a statement
        // keeps 10 s; with --timeout 3 both are bounded by 3 s.
        options.timeout = std::min(*line.timeout, options.timeout);
    } else if (line.timeout) {
        options.timeout = *line.timeout;
    }
    const std::size_t arguments = line.words.size() - 1;
    // Checked before any command runs, so "erase ID --dry-run" is refused instead of really
    // erasing.
    if (line.dry_run && command != "migrate") {
        return usage_error("--dry-run goes with migrate only");
    }
    if (command == "status" && arguments == 0) {
        return status(line.dsn, options);
    }
    if (command == "migrate" && arguments == 0) {
        return migrate(line.dsn, options, line.dry_run);
    }
    if (command == "ping" && arguments == 0) {
        // Unlike status and migrate, which are called on the class with the connection string,
        // ping and erase need a connected store first, and a failure to connect ends here with
        // exit status 1.
        auto store = PostgresRecipientRepository::connect(line.dsn, options);
        if (!store) {
            return failed(store.error());
        }
        if (auto pinged = store->ping(); !pinged) {
            return failed(pinged.error());
        }
        std::cout << "ping: the store answered\n";
        return 0;
    }
    if (command == "erase" && arguments == 1) {
        auto store = PostgresRecipientRepository::connect(line.dsn, options);
        if (!store) {
            return failed(store.error());
        }
        const auto erased = store->erase_recipient(line.words[1]);
        if (!erased) {
            return failed(erased.error());
        }
        // Finding nothing to remove is still a success with exit status 0, so repeating an erase
        // does not fail a job; only the text tells the two apart.
        std::cout << (*erased ? "erase: removed the recipient's data\n"
                              : "erase: nothing was stored under that id\n");
        return 0;
    }
    // A known command gets this far only with the wrong number of arguments, which deserves a
    // clearer message than "unknown command".
    if (command == "status" || command == "migrate" || command == "ping" || command == "erase") {
        return usage_error(command + (command == "erase" ? " takes one ID" : " takes no argument"));
    }
    return usage_error("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    CommandLine line;
    if (const auto refused = parse(args, line)) {
        return usage_error(*refused);
    }
    // Help wins over a missing or unknown command, but not over an option that parse has already
    // refused.
    if (line.help) {
        std::cout << kUsage;
        return 0;
    }
    if (line.words.empty()) {
        return usage_error("no command given");
    }
    return run(line);
}
