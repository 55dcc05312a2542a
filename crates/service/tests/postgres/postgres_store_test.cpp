// What only a store on a server can show: round trips, a server that goes away and comes back,
// durability, and several processes at once.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service_postgres.hpp"
#include "support/postgres_support.hpp"

namespace {

using namespace service;
using db::PostgresRecipientRepository;
using db::SaveError;
using db::StoredOrder;
using db::StoredShipment;
using db::VersionConflict;
namespace pg = support::postgres;

constexpr const char* kPassword = "hunter2-secret";

// The version keeps its default, as saves pass the expected version separately. Markers go to
// list_1, where a test can later see which save is the stored one.
sync::MergedRecipient recipient(std::string id, std::vector<std::string> markers = {}) {
    return {
        .recipient_id = std::move(id), .discord_username = "octo", .list_1 = std::move(markers)};
}

using pg::connect_or_fail;

bool is_unavailable(const ServiceError& error) {
    return error.kind() == ServiceError::Kind::Unavailable && !error.message().empty() &&
           error.message().find(kPassword) == std::string::npos;
}

// A child process running `body`; its exit status is what body returns.
pid_t spawn(const std::function<int()>& body) {
    // The child gets a copy of the parent's memory, including any open connection of the fixture.
    // So the bodies make connections of their own, and the process leaves by _exit, which runs no
    // destructors: destroying a copied connection would tell the server to end the session the
    // parent is still using.
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus the signal number, as a shell would report it, so
    // SIGKILL, 9, gives 137. The wait also reaps the child, so a pid can be passed here once.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class PostgresStore : public testing::Test {
protected:
    // conninfo_ must stay declared above repository_: members are initialised in the order of
    // their declaration, and repository_ connects with conninfo_. gtest makes a new fixture object
    // for each test, so each test starts with a store from fresh_store.
    PostgresStore() : conninfo_(pg::fresh_store(pg::shared_server())) {}

    std::string conninfo_;
    PostgresRecipientRepository repository_ = connect_or_fail(conninfo_);
};

TEST_F(PostgresStore, EachCommonOperationIsOneRoundTrip) {
    ASSERT_TRUE(repository_.add_orders({{.order_id = "o1", .recipient_id = "octocat"},
                                        {.order_id = "o2", .recipient_id = "octocat"}},
                                       {{.shipment_id = "s1", .order_id = "o1", .active = true},
                                        {.shipment_id = "s2", .order_id = "o2", .active = true}}));
    const auto round_trips_of = [&](const std::function<void()>& call) {
        const std::uint64_t before = repository_.round_trips();
        call();
        return repository_.round_trips() - before;
    };
    EXPECT_EQ(
        round_trips_of([&] { EXPECT_EQ(repository_.save_recipient(recipient("octocat"), 0), 1); }),
        1U);
    EXPECT_EQ(
        round_trips_of([&] { EXPECT_EQ(repository_.save_recipient(recipient("octocat"), 1), 2); }),
        1U);
    // The stored version is 2 by now, so expecting 1 is refused. That answer too must come in one
    // round trip, which rules out a separate query for the version after a failed save.
    EXPECT_EQ(
        round_trips_of([&] { EXPECT_FALSE(repository_.save_recipient(recipient("octocat"), 1)); }),
        1U);
    EXPECT_EQ(round_trips_of([&] {
                  const auto found = repository_.find_recipient("octocat");
                  ASSERT_TRUE(found && *found);
                  EXPECT_EQ((*found)->orders.size(), 2U);
                  EXPECT_EQ((*found)->shipments.size(), 2U);
              }),
              1U);
    EXPECT_EQ(round_trips_of([&] { EXPECT_TRUE(api::recipient_snapshot(repository_, "octocat")); }),
              1U);
    EXPECT_EQ(round_trips_of([&] { EXPECT_TRUE(repository_.save_conflict_notes("octocat", {})); }),
              1U);
    // A batch of a hundred lookups is one round trip too, and an empty one none.
    const std::vector<std::string> many = [] {
        // Even places hold ids that do not exist and odd places hold octocat, so entry 0 must be
        // empty and entry 99 full. One id is repeated fifty times, and the answer still has a
        // hundred entries, one for each place.
        std::vector<std::string> ids(100, "octocat");
        for (std::size_t i = 0; i < ids.size(); i += 2) {
            ids[i] = "absent-" + std::to_string(i);
        }
        return ids;
    }();
    const std::vector<std::string_view> views(many.begin(), many.end());
    EXPECT_EQ(round_trips_of([&] {
                  const auto found = repository_.find_recipients(views);
                  ASSERT_TRUE(found) << found.error();
                  ASSERT_EQ(found->size(), 100U);
                  EXPECT_FALSE((*found)[0]);
                  ASSERT_TRUE((*found)[99]);
                  EXPECT_EQ((*found)[99]->orders.size(), 2U);
              }),
              1U);
    EXPECT_EQ(round_trips_of([&] { EXPECT_TRUE(repository_.find_recipients({})); }), 0U);
}

TEST_F(PostgresStore, AMovedFromObjectAnswersUnavailableAndTheNewOneWorks) {
    ASSERT_EQ(repository_.save_recipient(recipient("octocat"), 0), 1);
    // The connection goes to taken, and repository_ is left without one. Its calls must answer
    // with an error and not crash, and its counter reads 0 although a save went through it before.
    PostgresRecipientRepository taken = std::move(repository_);
    // NOLINTBEGIN(bugprone-use-after-move): using the moved-from object is the point.
    EXPECT_TRUE(is_unavailable(repository_.find_recipient("octocat").error()));
    EXPECT_TRUE(is_unavailable(repository_.save_conflict_notes("octocat", {}).error()));
    EXPECT_EQ(repository_.round_trips(), 0U);
    const auto found = taken.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    // Move assignment into the emptied object makes it usable again. The recipient is still at
    // version 1, which the save that follows raises to 2.
    repository_ = std::move(taken);
    // NOLINTEND(bugprone-use-after-move)
    EXPECT_EQ(repository_.save_recipient(recipient("octocat"), 1), 2);
}

TEST_F(PostgresStore, LookupsVisitBatchAfterBatchInTheOrderAdded) {
    const auto order = [](std::string id) {
        return StoredOrder{.order_id = std::move(id), .recipient_id = "octocat"};
    };
    const auto shipment = [](std::string id, std::string order_id) {
        return StoredShipment{
            .shipment_id = std::move(id), .order_id = std::move(order_id), .active = true};
    };
    // The ids are chosen so that neither sorting by id nor grouping by order gives the expected
    // list: b is added before a, and s-b2, which belongs to b of the first batch, comes last
    // because it was added last.
    ASSERT_TRUE(repository_.add_orders({order("b"), order("a")},
                                       {shipment("s-a", "a"), shipment("s-b", "b")}));
    ASSERT_TRUE(
        repository_.add_orders({order("c")}, {shipment("s-c", "c"), shipment("s-b2", "b")}));
    ASSERT_TRUE(repository_.add_orders({}, {}));
    ASSERT_EQ(repository_.save_recipient(recipient("octocat"), 0), 1);
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    std::vector<std::string> ids;
    for (const StoredOrder& o : (*found)->orders) {
        ids.push_back(o.order_id);
    }
    for (const StoredShipment& s : (*found)->shipments) {
        ids.push_back(s.shipment_id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "s-a", "s-b", "s-c", "s-b2"}));
}

TEST_F(PostgresStore, TheLargestVersionIsNeverRaised) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    ASSERT_EQ(repository_.save_recipient(recipient("octocat"), 0), 1);
    // Saving counts up by one each time, so the largest version has to be written straight into
    // the table.
    pg::execute(conninfo_, "UPDATE service_recipients SET version = 9223372036854775807");
    // The expected version matches the stored one, and still the save is refused: one more would
    // overflow the 64-bit version. The answer is a conflict with the same number as expected and
    // actual, so a caller cannot take unequal numbers for granted.
    EXPECT_EQ(
        repository_.save_recipient(recipient("octocat", {"refused"}), kLargest),
        std::unexpected(SaveError(VersionConflict{.expected = kLargest, .actual = kLargest})));
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->recipient.version, kLargest);
    EXPECT_TRUE((*found)->recipient.list_1.empty());
}

TEST_F(PostgresStore, ALargeBatchIsOneTransactionOfAFewRoundTrips) {
    constexpr int kCount = 100'000;
    std::vector<StoredOrder> orders;
    std::vector<StoredShipment> shipments;
    for (int i = 0; i < kCount; ++i) {
        // Order i goes to recipient i mod 1000, so each of the thousand recipients has 100 orders.
        // Those of r7 are 7, 1007, 2007 and so on, all odd, while the active shipments are those
        // of even i.
        orders.push_back(
            {.order_id = "o" + std::to_string(i), .recipient_id = "r" + std::to_string(i % 1000)});
        shipments.push_back({.shipment_id = "s" + std::to_string(i),
                             .order_id = "o" + std::to_string(i),
                             .shipment_text = "t",
                             .active = i % 2 == 0});
    }
    const std::uint64_t before = repository_.round_trips();
    ASSERT_TRUE(repository_.add_orders(std::move(orders), std::move(shipments)));
    // The batch has 200,000 rows, so a bound of 8 fails for any scheme that sends rows one at a
    // time or in small groups.
    EXPECT_LE(repository_.round_trips() - before, 8U);
    ASSERT_EQ(repository_.save_recipient(recipient("r7"), 0), 1);
    const auto found = repository_.find_recipient("r7");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->orders.size(), 100U);
    EXPECT_EQ((*found)->shipments.size(), 0U)
        << "r7's orders are the odd ones, whose shipments are inactive";
}

TEST_F(PostgresStore, AFailedBatchAddsNothingAndLeavesTheConnectionUsable) {
    // A check on the table makes the server itself reject the shipment, with a reason that names
    // no_bad. The order in the same batch is valid, so it would be kept if the two were written in
    // separate transactions.
    pg::execute(
        conninfo_,
        "ALTER TABLE service_shipments ADD CONSTRAINT no_bad CHECK (shipment_id <> 'bad'::bytea)");
    const auto added =
        repository_.add_orders({{.order_id = "o", .recipient_id = "octocat"}},
                               {{.shipment_id = "bad", .order_id = "o", .active = true}});
    ASSERT_FALSE(added);
    EXPECT_TRUE(is_unavailable(added.error())) << added.error();
    EXPECT_NE(added.error().message().find("no_bad"), std::string::npos) << "the server's reason";
    ASSERT_EQ(repository_.save_recipient(recipient("octocat"), 0), 1);
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE((*found)->orders.empty()) << "the orders of the failed batch were kept";
}

// Failures to connect are Unavailable, say why, and never show the password.
TEST(PostgresConnect, RefusalsAreUnavailableWithoutThePassword) {
    const std::string secret = kPassword;
    // The strings fail at different points: a missing socket folder, in keyword and in URI form;
    // two strings that cannot be parsed; and a running server without that database. The password
    // stands in each of them, so a message that echoed its input would be caught.
    const std::string conninfos[] = {
        "host=/nonexistent-folder user=postgres password=" + secret,
        "postgresql://postgres:" + secret + "@/postgres?host=/nonexistent-folder",
        "host=/nonexistent-folder password=" + secret + " 'unterminated",
        "password " + secret,
        pg::shared_server() + " dbname=no_such_database password=" + secret,
    };
    for (const std::string& conninfo : conninfos) {
        SCOPED_TRACE(conninfo);
        const auto connected = PostgresRecipientRepository::connect(conninfo);
        ASSERT_FALSE(connected);
        EXPECT_TRUE(is_unavailable(connected.error())) << connected.error();
    }
}

// The store's error is the ServiceError every caller knows, with its fields beside: compared
// with a ServiceError by kind and message, with another PostgresError by every field.
TEST(PostgresError, IsAServiceErrorWithFieldsBeside) {
    using Remedy = db::PostgresError::Remedy;
    const db::PostgresError error(ServiceError::Kind::Unavailable, "save_recipient: m",
                                  Remedy::FixConfiguration, "42501", true);
    const ServiceError plain(ServiceError::Kind::Unavailable, "save_recipient: m");
    EXPECT_EQ(error, plain);
    EXPECT_EQ(plain, error);
    EXPECT_EQ(debug_string(error), R"(Unavailable("save_recipient: m"))");
    // The three errors from here on each differ from the first in one field: the remedy, the
    // SQLSTATE, the last flag. Kind and message are the same, so the comparison must not stop at
    // those.
    EXPECT_NE(error, db::PostgresError(ServiceError::Kind::Unavailable, "save_recipient: m",
                                       Remedy::RetryLater, "42501", true));
    EXPECT_NE(error, db::PostgresError(ServiceError::Kind::Unavailable, "save_recipient: m",
                                       Remedy::FixConfiguration, "", true));
    EXPECT_NE(error, db::PostgresError(ServiceError::Kind::Unavailable, "save_recipient: m",
                                       Remedy::FixConfiguration, "42501", false));
    const std::pair<Remedy, std::string_view> names[] = {
        {Remedy::RetryLater, "RetryLater"},
        {Remedy::SendWritesToPrimary, "SendWritesToPrimary"},
        {Remedy::FixConfiguration, "FixConfiguration"},
        {Remedy::None, "None"}};
    for (const auto& [remedy, name] : names) {
        EXPECT_EQ(db::remedy_name(remedy), name);
    }
}

// These tests stop and start their server, so they get one of their own instead of the shared one
// that the PostgresStore tests use. The password is added to the connection string so that
// is_unavailable has something to look for.
class PostgresServerLoss : public testing::Test {
protected:
    pg::PrivateServer server_;
    std::string conninfo_ = server_.conninfo() + " password=" + kPassword;
};

TEST_F(PostgresServerLoss, EveryOperationIsUnavailableUntilTheSameObjectReconnects) {
    PostgresRecipientRepository repository = connect_or_fail(conninfo_);
    ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
    server_.stop("fast");

    const auto saved = repository.save_recipient(recipient("octocat"), 1);
    ASSERT_FALSE(saved);
    // The error of a save is a variant that holds either a version conflict or a store error. The
    // alternative is checked before get takes it out, as get on the wrong one would throw.
    ASSERT_TRUE(std::holds_alternative<db::PostgresError>(saved.error()));
    EXPECT_TRUE(is_unavailable(std::get<db::PostgresError>(saved.error())));
    EXPECT_TRUE(is_unavailable(api::recipient_snapshot(repository, "octocat").error()));
    // A server that is down is worth trying again; no request left, so no outcome is unknown.
    const db::PostgresError results[] = {
        repository.find_recipient("octocat").error(),
        repository.find_conflict_notes("octocat").error(),
        repository.save_conflict_notes("octocat", {}).error(),
        repository.add_orders({{.order_id = "o"}}, {}).error(),
        repository.erase_recipient("octocat").error(),
        repository.ping().error(),
        PostgresRecipientRepository::connect(conninfo_).error(),
    };
    for (const db::PostgresError& error : results) {
        EXPECT_TRUE(is_unavailable(error)) << error;
        EXPECT_EQ(error.remedy(), db::PostgresError::Remedy::RetryLater) << error;
        EXPECT_FALSE(error.outcome_unknown()) << error;
    }

    server_.start();
    // No new repository is made here: ping on the old object has to open a new connection. The
    // save after it expects version 1, which shows that the save refused during the outage left
    // nothing behind.
    EXPECT_TRUE(repository.ping());
    EXPECT_EQ(repository.save_recipient(recipient("octocat", {"back"}), 1), 2);
    const auto found = repository.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->recipient.list_1, std::vector<std::string>{"back"});
}

// The server restarts while the repository is idle; its connection died without a word, and the
// next call of each kind still works.
TEST_F(PostgresServerLoss, ARestartWhileIdleGoesUnnoticed) {
    PostgresRecipientRepository repository = connect_or_fail(conninfo_);
    ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
    // A fast stop ends the sessions and shuts down in order; an immediate one skips that, and the
    // next start runs crash recovery. Either way the repository is left with a dead connection.
    for (const char* mode : {"fast", "immediate"}) {
        SCOPED_TRACE(mode);
        server_.stop(mode);
        server_.start();
        const auto found = repository.find_recipient("octocat");
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found);
        // The second restart comes between the read and the save so that the save, too, meets a
        // dead connection. It must work and raise the version by exactly one: 1 to 2 in the first
        // pass, 2 to 3 in the second.
        server_.stop(mode);
        server_.start();
        const auto saved =
            repository.save_recipient(recipient("octocat"), (*found)->recipient.version);
        EXPECT_EQ(saved, (*found)->recipient.version + 1);
    }
}

// Every save that returned a version survives the client's death by SIGKILL and a crash of the
// server (an immediate stop, with no checkpoint).
TEST_F(PostgresServerLoss, AcknowledgedSavesSurviveAKilledClientAndACrashedServer) {
    constexpr int kAcknowledged = 40;
    int acks[2];
    // The pipe carries the number of each save from the child once save_recipient has returned, so
    // the parent knows which saves the store has acknowledged.
    ASSERT_EQ(pipe(acks), 0);
    const std::string conninfo = conninfo_;
    const pid_t child = spawn([&] {
        close(acks[0]);
        auto repository = PostgresRecipientRepository::connect(conninfo);
        // The loop has no end of its own; the parent kills the child while it is still saving.
        // Returning at all means that something failed, hence the 1.
        for (int i = 0; repository; ++i) {
            if (repository->save_recipient(recipient("r" + std::to_string(i)), 0) != 1) {
                return 1;
            }
            if (write(acks[1], &i, sizeof i) != sizeof i) {
                return 1;
            }
        }
        return 1;
    });
    // The parent gives up its copy of the write end. Otherwise read would wait forever if the
    // child died early, since the pipe would still have a writer; now it returns 0 and the
    // assertion fails.
    close(acks[1]);
    int last = -1;
    for (int i = 0; i < kAcknowledged; ++i) {
        // After forty reads last is 39. The child may have saved more by the time it is killed,
        // but the check below covers r0 to r39, the saves the parent has seen reported.
        ASSERT_EQ(read(acks[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    }
    kill(child, SIGKILL);
    EXPECT_EQ(exit_status(child), 128 + SIGKILL);
    close(acks[0]);
    // With no checkpoint at the stop, changes not yet written to the table files must come back
    // from the server's log. A save acknowledged before its commit was safely in that log could be
    // missing.
    server_.stop("immediate");
    server_.start();

    PostgresRecipientRepository repository = connect_or_fail(conninfo_);
    for (int i = 0; i <= last; ++i) {
        const auto found = repository.find_recipient("r" + std::to_string(i));
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found) << "acknowledged save r" << i << " was lost";
        EXPECT_EQ((*found)->recipient.version, 1);
    }
}

// Processes that each add their markers to one recipient by optimistic read-modify-write,
// retrying on a version conflict and riding out a server outage.
struct Crowd {
    int processes;
    int markers_each;
    bool stop_server_midway;
};

void PrintTo(const Crowd& crowd, std::ostream* out) {
    *out << crowd.processes << " processes, " << crowd.markers_each << " markers each"
         << (crowd.stop_server_midway ? ", server stopped midway" : "");
}

class PostgresProcesses : public PostgresServerLoss, public testing::WithParamInterface<Crowd> {};

// Adds one marker; true once it is stored (also when an earlier attempt's reply was lost but
// its save had landed).
bool add_marker(PostgresRecipientRepository& repository, const std::string& marker) {
    // Five thousand attempts with 20 ms between failed ones allow for well over a minute of
    // outage, far longer than the test causes. The bound keeps a child from running forever if the
    // server stays away.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        const auto found = repository.find_recipient("shared");
        if (!found || !*found) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        sync::MergedRecipient record = (*found)->recipient;
        // Without this look the next attempt would append the marker a second time, since a lost
        // reply leaves the caller unable to tell a stored save from a failed one.
        if (std::ranges::find(record.list_1, marker) != record.list_1.end()) {
            return true;
        }
        record.list_1.push_back(marker);
        const std::int64_t expected = record.version;
        const auto saved = repository.save_recipient(std::move(record), expected);
        if (saved) {
            return true;
        }
        // A version conflict means that another writer has just succeeded, so the next read is
        // worth making at once. A store error may be the outage, and there a pause keeps the loop
        // from spinning.
        if (std::holds_alternative<db::PostgresError>(saved.error())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return false;
}

TEST_P(PostgresProcesses, OptimisticWritersLoseNoUpdate) {
    const Crowd crowd = GetParam();
    {
        // The setup connection is closed at the end of this block, before the forks, so that the
        // children do not inherit an open session.
        PostgresRecipientRepository repository = connect_or_fail(conninfo_);
        ASSERT_EQ(repository.save_recipient(recipient("shared"), 0), 1);
    }
    std::vector<pid_t> children;
    for (int p = 0; p < crowd.processes; ++p) {
        const std::string conninfo = conninfo_;
        children.push_back(spawn([conninfo, p, crowd] {
            std::optional<PostgresRecipientRepository> repository;
            // The server may already be down when a child starts, so connecting is tried up to 500
            // times with 20 ms between, about ten seconds of pauses.
            for (int attempt = 0; attempt < 500 && !repository; ++attempt) {
                if (auto connected = PostgresRecipientRepository::connect(conninfo)) {
                    repository.emplace(std::move(*connected));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            for (int m = 0; repository && m < crowd.markers_each; ++m) {
                if (!add_marker(*repository, "p" + std::to_string(p) + "-" + std::to_string(m))) {
                    return 1;
                }
            }
            return repository ? 0 : 2;
        }));
    }
    if (crowd.stop_server_midway) {
        // Once a fifth of the markers are in, so that the outage falls in the middle of the run.
        PostgresRecipientRepository watcher = connect_or_fail(conninfo_);
        const int total = crowd.processes * crowd.markers_each;
        // Four processes with 25 markers make 100, so the wait ends once 20 are seen: 20 times 5
        // is no longer below 100. Multiplying the left side avoids the rounding that dividing the
        // total would bring.
        for (std::size_t seen = 0; seen * 5 < static_cast<std::size_t>(total);) {
            const auto found = watcher.find_recipient("shared");
            ASSERT_TRUE(found && *found);
            seen = (*found)->recipient.list_1.size();
        }
        server_.stop("immediate");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server_.start();
    }
    for (const pid_t child : children) {
        EXPECT_EQ(exit_status(child), 0);
    }

    PostgresRecipientRepository repository = connect_or_fail(conninfo_);
    const auto found = repository.find_recipient("shared");
    ASSERT_TRUE(found && *found);
    const std::vector<std::string>& markers = (*found)->recipient.list_1;
    // Both sizes are needed: one marker lost and another stored twice would still give 100
    // entries, but 99 distinct ones.
    const std::set<std::string> distinct(markers.begin(), markers.end());
    // With 100 markers the version must end at 101: 1 from the setup and one more for each marker.
    // A retry that saved a marker again would show as a higher number.
    const int markers_in_all = crowd.processes * crowd.markers_each;
    const auto total = static_cast<std::size_t>(markers_in_all);
    EXPECT_EQ(markers.size(), total) << "a marker was lost or stored twice";
    EXPECT_EQ(distinct.size(), total);
    // One version a marker after the first save: no accepted save was lost or skipped.
    EXPECT_EQ((*found)->recipient.version, static_cast<std::int64_t>(total) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, PostgresProcesses,
    testing::Values(Crowd{.processes = 4, .markers_each = 25, .stop_server_midway = false},
                    Crowd{.processes = 4, .markers_each = 25, .stop_server_midway = true}),
    [](const testing::TestParamInfo<Crowd>& param) {
        return param.param.stop_server_midway ? std::string("ServerStoppedMidway")
                                              : std::string("ServerUp");
    });

// Processes racing to save one new id: exactly one gets version 1, and each other is judged
// against that save. They also run migrate at once, on a schema nobody set up.
TEST_F(PostgresServerLoss, RacingFirstSavesStoreVersionOneOnce) {
    constexpr int kProcesses = 8;
    const std::string conninfo = pg::fresh_schema(server_.conninfo());
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    children.reserve(kProcesses);
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(spawn([&] {
            // migrate has to succeed in all eight children, not just in the one that gets to
            // create the tables: a child for which it fails exits with 1.
            if (!PostgresRecipientRepository::migrate(conninfo)) {
                return 1;
            }
            auto repository = PostgresRecipientRepository::connect(conninfo);
            if (!repository) {
                return 1;
            }
            const auto saved = repository->save_recipient(recipient("new"), 0);
            // 1 for the first save, 0 for a conflict with a stored version 1, -1 otherwise.
            const std::int64_t outcome =
                saved ? (*saved == 1 ? 1 : -1)
                      : (saved.error() == SaveError(VersionConflict{.expected = 0, .actual = 1})
                             ? 0
                             : -1);
            // A write this small to a pipe is not split, so eight children can share one pipe
            // without mixing their numbers.
            return write(results[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 1;
        }));
    }
    // The read loop further down ends at end of file, which comes once no process has the write
    // end open. That needs this close in the parent as well as the exit of the children.
    close(results[1]);
    // The children are awaited before anything is read. That works because eight numbers of eight
    // bytes, 64 in all, fit in the pipe, so no child blocks on its write.
    for (const pid_t child : children) {
        EXPECT_EQ(exit_status(child), 0);
    }
    std::vector<std::int64_t> outcomes;
    std::int64_t outcome = 0;
    while (read(results[0], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome)) {
        outcomes.push_back(outcome);
    }
    close(results[0]);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kProcesses));
    // There must be one 1 and seven 0. A second save that also got version 1 would upset this
    // count, and one that got another version would be -1 and missing from the next.
    EXPECT_EQ(std::ranges::count(outcomes, 1), 1);
    EXPECT_EQ(std::ranges::count(outcomes, 0), kProcesses - 1);
}

// A reader in another process sees a batch of orders whole or not at all, and a list of notes
// as one of the lists saved, never part of one.
TEST_F(PostgresStore, ReadersNeverSeeHalfABatchOrHalfAList) {
    constexpr int kRounds = 20;
    constexpr std::size_t kBatch = 500;
    ASSERT_EQ(repository_.save_recipient(recipient("octocat"), 0), 1);
    const std::string conninfo = conninfo_;
    const pid_t writer = spawn([conninfo] {
        auto repository = PostgresRecipientRepository::connect(conninfo);
        for (int round = 0; repository && round < kRounds; ++round) {
            // Order ids may repeat, so a batch can be 500 copies of one order. What matters is the
            // number of rows, which must move in steps of 500.
            std::vector<StoredOrder> orders(
                kBatch, StoredOrder{.order_id = "o", .recipient_id = "octocat"});
            std::vector<sync::ConflictNote> notes(
                kBatch, sync::ConflictNote{.message = std::to_string(round)});
            if (!repository->add_orders(std::move(orders), {}) ||
                !repository->save_conflict_notes("octocat", std::move(notes))) {
                return 1;
            }
        }
        return repository ? 0 : 2;
    });
    bool done = false;
    for (int read_count = 0; !done; ++read_count) {
        // done is set before the reads, not after them, so the pass that notices the writer's end
        // still reads once more. waitpid with WNOHANG gives 0 while the child is at work; the cap
        // on passes ends the loop if it does not finish.
        done = waitpid(writer, nullptr, WNOHANG) != 0 || read_count > 100'000;
        const auto found = repository_.find_recipient("octocat");
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->orders.size() % kBatch, 0U);
        const auto notes = repository_.find_conflict_notes("octocat");
        ASSERT_TRUE(notes);
        if (*notes) {
            ASSERT_EQ((*notes)->size(), kBatch);
            EXPECT_TRUE(std::ranges::all_of(**notes, [&](const sync::ConflictNote& note) {
                return note.message == (**notes).front().message;
            }));
        }
    }
    // The exit status of the writer was not kept, so the final count stands in for it: 20 rounds
    // of 500 orders make 10,000, and a writer that gave up early would leave fewer.
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->orders.size(), kBatch * kRounds);
}

// The server breaks a deadlock by failing one transaction; when that is the store's, the store
// says Conflict (try again), and its batch left nothing behind.
TEST_F(PostgresStore, ADeadlockIsAConflictThatChangesNothing) {
    const std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(conninfo_.c_str()),
                                                             &PQfinish);
    ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK) << PQerrorMessage(other.get());
    const auto run = [&](const char* sql) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(other.get(), sql),
                                                                   &PQclear);
        EXPECT_TRUE(PQresultStatus(result.get()) == PGRES_COMMAND_OK ||
                    PQresultStatus(result.get()) == PGRES_TUPLES_OK)
            << sql << ": " << PQresultErrorMessage(result.get());
        // A statement that returns rows yields the text of its first row and column, which the
        // count query below uses. Such a statement must return at least one row.
        return PQresultStatus(result.get()) == PGRES_TUPLES_OK
                   ? std::string(PQgetvalue(result.get(), 0, 0))
                   : std::string();
    };
    // The other transaction waits long before it looks for a deadlock, so that the store's
    // transaction is the one the server fails.
    run("BEGIN");
    run("SET LOCAL deadlock_timeout = '60s'");
    // SHARE conflicts with the lock an insert takes, though reading stays possible. The store's
    // batch can therefore begin and will stop when it comes to this table.
    run("LOCK TABLE service_orders IN SHARE MODE");

    std::expected<void, db::PostgresError> added;
    std::thread batch([&] {
        added = repository_.add_orders({{.order_id = "o", .recipient_id = "octocat"}},
                                       {{.shipment_id = "s", .order_id = "o", .active = true}});
    });
    // The store now holds its lock on the shipments (which a batch writes first) and waits for
    // the orders.
    while (run("SELECT count(*) FROM pg_locks WHERE NOT granted "
               "AND relation = 'service_orders'::regclass") != "1") {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This closes the circle: the store has the shipments and waits for the orders, while this
    // session has the orders and now waits for the shipments. The statement returns when the
    // server has failed the store's transaction and so freed the shipments.
    run("LOCK TABLE service_shipments IN SHARE MODE");
    batch.join();
    // The rollback gives up both table locks. While they were held, the batch tried again at the
    // end of the test would wait for them.
    run("ROLLBACK");

    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), ServiceError::Kind::Conflict) << added.error();
    EXPECT_EQ(added.error().remedy(), db::PostgresError::Remedy::RetryLater);
    EXPECT_EQ(added.error().sqlstate(), "40P01");
    EXPECT_FALSE(added.error().outcome_unknown()) << "the server said it changed nothing";
    ASSERT_EQ(repository_.save_recipient(recipient("octocat"), 0), 1);
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE((*found)->orders.empty());
    EXPECT_TRUE(repository_.add_orders({{.order_id = "o", .recipient_id = "octocat"}}, {}))
        << "trying again works";
}

// Another session holds a lock that the store's call waits for; the store's backend is then
// terminated while the call is in flight. `run` makes the call; `lock` is what the other session
// takes first.
class PostgresCallInFlight : public PostgresStore {
protected:
    // The call runs on a second thread and blocks on the holder's lock, which gives this thread
    // time to find its backend and end it. The lock is kept past that moment: a store that ran the
    // call again would wait on it and finish with success once the holder rolls back, so a wrongly
    // repeated write shows in the outcome returned.
    template <typename Call>
    auto interrupt(const std::string& lock, Call call) {
        // FOR UPDATE locks rows that exist, so the recipient has to be stored before the holder
        // takes its lock. The tests that use this count on it being at version 1.
        first_save_or_throw(repository_.save_recipient(recipient("octocat"), 0), 1);
        pg::Session holder(conninfo_);
        holder.run("BEGIN; " + lock);
        decltype(call()) outcome;
        std::thread caller([&] { outcome = call(); });
        // pg_blocking_pids lists the backends that a backend waits for, so the query gives the one
        // held up by the holder, here the store's. The result is empty until the call has reached
        // the lock, hence the polling.
        const std::string blocked = "SELECT pid FROM pg_stat_activity WHERE " +
                                    std::to_string(holder.backend_pid()) +
                                    " = ANY(pg_blocking_pids(pid))";
        pg::Session admin(conninfo_);
        std::string pid;
        EXPECT_TRUE(pg::eventually([&] { return !(pid = admin.run(blocked)).empty(); }));
        // Without a pid the statement is still valid SQL with 0, so the function goes on to
        // release the lock and join the thread. Leaving earlier would destroy a std::thread that
        // is still joinable, which ends the program.
        admin.run("SELECT pg_terminate_backend(" + (pid.empty() ? "0" : pid) + ")");
        // Long enough for a call run again on a new connection to be waiting on the lock anew.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.run("ROLLBACK");
        caller.join();
        return outcome;
    }

    static void first_save_or_throw(const std::expected<std::int64_t, SaveError>& saved,
                                    std::int64_t version) {
        // The comparison is unequal for an error as well as for another version. An exception is
        // used because interrupt returns a value, so an ASSERT macro could not stop it; no thread
        // has been started yet.
        if (saved != version) {
            throw std::runtime_error("the first save failed");
        }
    }
};

TEST_F(PostgresCallInFlight, AWriteWhoseConnectionDiesIsNotRunAgain) {
    // The row lock stops the save at its update, and its backend is ended there. The client cannot
    // tell this from a connection lost just after the commit, so the answer has to be an unknown
    // outcome and no second run.
    const auto saved = interrupt("SELECT FROM service_recipients FOR UPDATE", [&] {
        return repository_.save_recipient(recipient("octocat", {"new"}), 1);
    });
    ASSERT_FALSE(saved) << "the save was run again on a new connection";
    ASSERT_TRUE(std::holds_alternative<db::PostgresError>(saved.error()));
    const auto& error = std::get<db::PostgresError>(saved.error());
    EXPECT_EQ(error.kind(), ServiceError::Kind::Unavailable);
    EXPECT_EQ(error.message(),
              "save_recipient: terminating connection due to administrator command; server "
              "closed the connection unexpectedly; the outcome is unknown: the recipient may "
              "have been stored");
    EXPECT_EQ(error.remedy(), db::PostgresError::Remedy::RetryLater);
    EXPECT_EQ(error.sqlstate(), "57P01") << "the server said why it ended the session";
    EXPECT_TRUE(error.outcome_unknown());
    // This lookup needs a new connection and shows what really happened on the server: the save
    // was still waiting when its backend ended, so version 1 stands.
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->recipient.version, 1) << "the save landed after all";
}

TEST_F(PostgresCallInFlight, ABatchWhoseConnectionDiesIsNotRunAgain) {
    // SHARE on the orders stops the batch at its insert. A second run would meet no version check,
    // and order ids may repeat, so a batch stored once or twice is seen by looking at the rows
    // afterwards.
    const auto added = interrupt("LOCK TABLE service_orders IN SHARE MODE", [&] {
        return repository_.add_orders({{.order_id = "o", .recipient_id = "octocat"}}, {});
    });
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().message().ends_with(
        "; the outcome is unknown: the batch may have been stored"))
        << added.error();
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE((*found)->orders.empty()) << "the batch was stored, once or twice";
}

TEST_F(PostgresCallInFlight, AReadWhoseConnectionDiesIsRunOnceMore) {
    // The first save inside interrupt is one round trip and the lookup another, so a total above 2
    // has to include something more: the new connection and the second run.
    const std::uint64_t before = repository_.round_trips();
    // A plain read is not held up by row locks or by a SHARE lock; of the table locks, ACCESS
    // EXCLUSIVE is the one that blocks it.
    const auto found = interrupt("LOCK TABLE service_recipients IN ACCESS EXCLUSIVE MODE",
                                 [&] { return repository_.find_recipient("octocat"); });
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->recipient.version, 1);
    EXPECT_GT(repository_.round_trips() - before, 2U) << "a new connection was opened";
}

// A save that meets neither its row nor a free id (here: a trigger swallows every insert, as if a
// concurrent first save always came first) is run three times, then given up.
TEST_F(PostgresStore, ASaveThatKeepsLosingTheFirstSaveRaceEnds) {
    // Returning NULL from a BEFORE INSERT trigger drops the row without an error. To the save it
    // looks as though another process had taken the id, although no row can be found.
    pg::execute(conninfo_,
                "CREATE FUNCTION swallow() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN RETURN NULL; END $$; "
                "CREATE TRIGGER swallow BEFORE INSERT ON service_recipients "
                "FOR EACH ROW EXECUTE FUNCTION swallow()");
    const std::uint64_t before = repository_.round_trips();
    const auto saved = repository_.save_recipient(recipient("new"), 0);
    EXPECT_EQ(repository_.round_trips() - before, 3U);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              SaveError(db::PostgresError(ServiceError::Kind::Conflict,
                                          "save_recipient: concurrent saves of this id kept "
                                          "changing it; nothing was stored",
                                          db::PostgresError::Remedy::RetryLater)));
}

sync::MergeInput providers_for(std::string discord) {
    return {.github = {.github_id = "gh-1",
                       .discord_username = std::move(discord),
                       .github_login = "octocat"}};
}

// Writers on threads, each with its own connection, merging into one recipient: every merge
// lands once on a version of its own, and the notes stored are those of the last one.
TEST_F(PostgresStore, ConcurrentMergeLoopsEachLandOnceOnAVersionOfTheirOwn) {
    constexpr int kThreads = 4;
    constexpr int kMergesEach = 15;
    std::mutex mutex;
    std::set<std::int64_t> versions;
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is shared by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            PostgresRecipientRepository repository = connect_or_fail(conninfo_);
            for (int m = 0; m < kMergesEach; ++m) {
                const std::string name = "w" + std::to_string(t) + "-" + std::to_string(m);
                // Four writers compete for one recipient, so conflicts are expected and the loop
                // inside merge_and_save has to repeat. A thousand attempts are far more than
                // needed: a conflict means that another merge has landed, and there are 60 merges
                // in all.
                const auto saved =
                    api::merge_and_save(repository, "octocat", [&] { return providers_for(name); },
                                        {.max_attempts = 1000});
                ASSERT_TRUE(saved) << saved.error();
                const std::scoped_lock lock(mutex);
                EXPECT_TRUE(versions.insert(*saved).second);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    constexpr int kTotal = kThreads * kMergesEach;
    // Sixty distinct versions with 60 as the largest, on a recipient that was not stored before,
    // must be 1 to 60 without a gap.
    ASSERT_EQ(versions.size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(*versions.rbegin(), kTotal);
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->recipient.version, kTotal);
    const auto notes = repository_.find_conflict_notes("octocat");
    ASSERT_TRUE(notes && *notes) << "every merge saved its notes, the last one's stay";
}

// A server stopped in the middle of the loop: success once it is back within the loop's time,
// or the last Unavailable at the bound when it is not; never a spin.
TEST_F(PostgresServerLoss, TheMergeLoopRidesOutAnOutageOrEndsAtItsBound) {
    // The timeout of 500 ms is set here because the time limit checked at the end of the test is
    // worked out from it.
    PostgresRecipientRepository repository =
        connect_or_fail(conninfo_, {.timeout = std::chrono::milliseconds(500)});
    ASSERT_EQ(api::merge_and_save(repository, "octocat", [] { return providers_for("one"); }), 1);

    server_.stop("immediate");
    // The loop has to be running while the server is down, so the restart happens on another
    // thread. The 700 ms are longer than one timeout of 500 ms, and far inside the 20 seconds the
    // loop is given.
    std::thread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        server_.start();
    });
    const auto saved =
        api::merge_and_save(repository, "octocat", [] { return providers_for("two"); },
                            {.max_attempts = 100, .max_time = std::chrono::seconds(20)});
    restart.join();
    EXPECT_EQ(saved, 2) << (saved ? "" : debug_string(saved.error()));

    server_.stop("fast");
    const std::uint64_t before = repository.round_trips();
    const auto started = std::chrono::steady_clock::now();
    const auto given_up =
        api::merge_and_save(repository, "octocat", [] { return providers_for("three"); },
                            {.max_attempts = 1000, .max_time = std::chrono::seconds(1)});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().kind(), ServiceError::Kind::Unavailable) << given_up.error();
    // The loop starts by reading the recipient, so with the server down that read is the call
    // whose error comes back.
    EXPECT_TRUE(given_up.error().message().starts_with("find_recipient: ")) << given_up.error();
    // The bound is 1750 ms: one second for the loop, 500 ms for an attempt begun just before it
    // ended, and 250 ms of slack.
    EXPECT_LT(took, std::chrono::milliseconds(1000 + 500 + 250)) << "the time and one attempt";
    EXPECT_LT(repository.round_trips() - before, 100U) << "it spun";
    server_.start();
}

// A merge whose connection dies in flight leaves the recipient and its notes both as they were
// (or, had it committed, both new): never one without the other.
TEST_F(PostgresCallInFlight, AMergeWhoseConnectionDiesLeavesRecipientAndNotesTogether) {
    ASSERT_TRUE(repository_.save_conflict_notes("octocat", {{.message = "old"}}));
    const auto saved = interrupt("SELECT FROM service_recipients FOR UPDATE", [&] {
        return repository_.save_merge(
            {.recipient = recipient("octocat", {"new"}), .conflict_notes = {{.message = "new"}}},
            1);
    });
    ASSERT_FALSE(saved);
    ASSERT_TRUE(std::holds_alternative<db::PostgresError>(saved.error()));
    EXPECT_EQ(std::get<db::PostgresError>(saved.error()).message(),
              "save_merge: terminating connection due to administrator command; server closed "
              "the connection unexpectedly; the outcome is unknown: the recipient and its notes "
              "may have been stored");
    const auto found = repository_.find_recipient("octocat");
    const auto notes = repository_.find_conflict_notes("octocat");
    ASSERT_TRUE(found && *found && notes && *notes);
    // Both flags true means that nothing of the merge is stored, both false that all of it is.
    // Comparing them with each other accepts either and rejects a mix.
    const bool old_recipient = (*found)->recipient.version == 1;
    const bool old_notes = (**notes)[0].message == "old";
    EXPECT_EQ(old_recipient, old_notes) << "the recipient and its notes went apart";
}

// After an erase no row of any of the store's tables holds the erased id's bytes, in any column.
TEST_F(PostgresStore, AnErasedIdLeavesNoTraceInAnyColumn) {
    using namespace std::string_literals;
    const std::string id = "erase-me\x01\xff"s;
    const std::string other = "keep-me";
    // The order named shared belongs to both recipients, so its shipment must survive the erasure,
    // while the shipment of the order that has the id in its name must go.
    ASSERT_TRUE(repository_.add_orders(
        {{.order_id = "o-" + id, .recipient_id = id, .order_text_1 = id, .order_list = {id}},
         {.order_id = "shared", .recipient_id = id},
         {.order_id = "shared", .recipient_id = other}},
        {{.shipment_id = "s-" + id, .order_id = "o-" + id, .shipment_text = id, .active = true},
         {.shipment_id = "s-shared", .order_id = "shared", .shipment_text = "t", .active = true}}));
    sync::MergedRecipient record = recipient(id, {id});
    record.github_id = id;
    record.missing_fields = {id};
    ASSERT_EQ(repository_.save_recipient(record, 0), 1);
    ASSERT_EQ(repository_.save_recipient(recipient(other), 0), 1);
    ASSERT_TRUE(repository_.save_conflict_notes(
        id, {{.recipient_id = id, .field = id, .incoming_value = id, .message = id}}));

    // Each row as text shows every bytea, lone or in an array, as hex.
    std::string hex;
    for (const char c : id) {
        constexpr std::string_view kDigits = "0123456789abcdef";
        // char may be signed, and then 0xff would be negative and index before the digits. The
        // cast makes it 255, which gives f twice.
        hex += kDigits[static_cast<unsigned char>(c) >> 4U];
        hex += kDigits[static_cast<unsigned char>(c) & 0xFU];
    }
    const auto traces = [&] {
        std::string count;
        for (const char* table : {"service_recipients", "service_conflict_notes", "service_orders",
                                  "service_shipments"}) {
            count += pg::query(conninfo_, std::string("SELECT count(*) FROM ") + table +
                                              " t WHERE strpos(t::text, '" + hex + "') > 0");
            count += ' ';
        }
        return count;
    };
    // The two orders are the one with the id in its own name and the shared one of this recipient.
    // Without this first look, a search that could find nothing at all would pass the check for
    // zeros below.
    ASSERT_EQ(traces(), "1 1 2 1 ") << "the test looks for the id where it stands";
    EXPECT_EQ(repository_.erase_recipient(id), true);
    EXPECT_EQ(traces(), "0 0 0 0 ");
    const auto kept = repository_.find_recipient(other);
    ASSERT_TRUE(kept && *kept);
    ASSERT_EQ((*kept)->shipments.size(), 1U) << "the shared order's shipment stays";
    EXPECT_EQ((*kept)->shipments[0].shipment_id, "s-shared");
}

// A read whose connection dies is run once more; when that run cannot even connect, the error
// is the first failure, the one that says what happened to the read.
TEST_F(PostgresServerLoss, ARetriedReadReportsTheFirstFailure) {
    const pg::AppSchema schema = pg::application_schema(server_.conninfo());
    PostgresRecipientRepository repository = connect_or_fail(schema.application_conninfo);
    ASSERT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
    pg::Session holder(server_.conninfo());
    holder.run("BEGIN; LOCK TABLE " + schema.schema +
               ".service_recipients IN ACCESS EXCLUSIVE MODE");
    std::expected<std::optional<db::StoredRecipient>, ServiceError> found;
    std::thread reader([&] { found = repository.find_recipient("octocat"); });
    pg::Session admin(server_.conninfo());
    std::string pid;
    EXPECT_TRUE(pg::eventually([&] {
        pid = admin.run("SELECT pid FROM pg_stat_activity WHERE " +
                        std::to_string(holder.backend_pid()) + " = ANY(pg_blocking_pids(pid))");
        return !pid.empty();
    }));
    // The application role may connect no more, so the second run fails at once.
    admin.run("REVOKE CONNECT ON DATABASE postgres FROM PUBLIC");
    // The right to connect is taken away before the backend is ended. The other way round, the
    // second run could connect in between and wait for the lock.
    admin.run("SELECT pg_terminate_backend(" + (pid.empty() ? std::string("0") : pid) + ")");
    reader.join();
    holder.run("ROLLBACK");
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().message().starts_with(
        "find_recipient: terminating connection due to administrator command"))
        << found.error();
}

}  // namespace

namespace {

// Runs `first` and `second` on two threads released at the same moment.
void at_once(const std::function<void()>& first, const std::function<void()>& second) {
    std::atomic<int> ready{0};
    const auto start = [&](const std::function<void()>& body) {
        // The lambda keeps a reference to the caller's function, which outlives both threads
        // because they are joined before at_once returns.
        return std::thread([&ready, &body] {
            ready.fetch_add(1);
            // Starting a thread takes time, so without this wait the first body could be well
            // ahead. Spinning releases both with less delay than a sleep would.
            while (ready.load() < 2) {
            }
            body();
        });
    };
    std::thread a = start(first);
    std::thread b = start(second);
    a.join();
    b.join();
}

}  // namespace

// Two erasures of recipients whose orders share an order id, run at once, leave no shipment that
// no order carries the order id of: whichever commits second sees the first's orders gone.
TEST_F(PostgresStore, ConcurrentErasuresSharingAnOrderIdLeaveNoOrphanShipment) {
    PostgresRecipientRepository other = connect_or_fail(conninfo_);
    // A race shows up in some runs and not in others, so it is repeated, with new ids each time so
    // that no run depends on what an earlier one left.
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        const std::string n = std::to_string(run);
        const std::string order = "shared" + n;
        ASSERT_EQ(repository_.save_recipient(recipient("x" + n), 0), 1);
        ASSERT_EQ(repository_.save_recipient(recipient("y" + n), 0), 1);
        ASSERT_TRUE(repository_.add_orders(
            {{.order_id = order, .recipient_id = "x" + n},
             {.order_id = order, .recipient_id = "y" + n}},
            {{.shipment_id = "s" + n, .order_id = order, .shipment_text = "t", .active = true}}));
        std::expected<bool, db::PostgresError> first;
        std::expected<bool, db::PostgresError> second;
        at_once([&] { first = repository_.erase_recipient("x" + n); },
                [&] { second = other.erase_recipient("y" + n); });
        ASSERT_TRUE(first && *first) << (first ? "" : debug_string(first.error()));
        ASSERT_TRUE(second && *second) << (second ? "" : debug_string(second.error()));
        // If each transaction still saw the other's order, both would keep the shipment and the
        // count would be 1.
        EXPECT_EQ(pg::query(conninfo_, "SELECT count(*) FROM service_shipments WHERE order_id = '" +
                                           order + "'::bytea"),
                  "0")
            << "a shipment outlived every order that carried its order id";
    }
}

// A merge saved while the recipient is erased either lands before the erasure, which then
// removes the recipient and its notes, or after it, and stands whole: never notes without their
// recipient, nor a recipient without the notes it was saved with.
TEST_F(PostgresStore, AnErasureBesideASaveLeavesTheRecipientAndItsNotesTogether) {
    PostgresRecipientRepository other = connect_or_fail(conninfo_);
    for (int run = 0; run < 100; ++run) {
        SCOPED_TRACE(run);
        const std::string id = "r" + std::to_string(run);
        ASSERT_EQ(repository_.save_recipient(recipient(id), 0), 1);  // no notes yet
        std::expected<std::int64_t, SaveError> saved;
        std::expected<bool, db::PostgresError> erased;
        at_once(
            [&] {
                saved = repository_.save_merge(
                    {.recipient = recipient(id), .conflict_notes = {{.message = "new"}}}, 1);
            },
            [&] { erased = other.erase_recipient(id); });
        ASSERT_TRUE(erased && *erased);
        const auto found = repository_.find_recipient(id);
        const auto notes = repository_.find_conflict_notes(id);
        ASSERT_TRUE(found && notes);
        // The test does not ask which call came first, since both orders are right. It asks that
        // presence agrees: the recipient started without notes, so notes found here came with this
        // merge and must have their recipient beside them.
        EXPECT_EQ(found->has_value(), notes->has_value())
            << "the recipient and its notes came apart (save "
            << (saved ? std::to_string(*saved) : std::string("refused")) << ")";
    }
}

// Recipient y adds an order of an order id that x's orders carry and reads its shipment while x
// is erased: a shipment y has read through its own order is never removed by that erasure.
TEST_F(PostgresStore, AnErasureNeverRemovesAShipmentAnOrderAddedBesideItCarries) {
    PostgresRecipientRepository other = connect_or_fail(conninfo_);
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        const std::string n = std::to_string(run);
        const std::string order = "shared" + n;
        ASSERT_EQ(repository_.save_recipient(recipient("x" + n), 0), 1);
        ASSERT_EQ(repository_.save_recipient(recipient("y" + n), 0), 1);
        ASSERT_TRUE(repository_.add_orders(
            {{.order_id = order, .recipient_id = "x" + n}},
            {{.shipment_id = "s" + n, .order_id = order, .shipment_text = "t", .active = true}}));
        bool seen = false;
        at_once(
            [&] {
                ASSERT_TRUE(
                    repository_.add_orders({{.order_id = order, .recipient_id = "y" + n}}, {}));
                const auto found = repository_.find_recipient("y" + n);
                // This stays false when the erasure removed the shipment before y's order was
                // added. That is a correct result too, and the run then checks nothing more.
                seen = found && *found && (**found).shipments.size() == 1;
            },
            [&] { ASSERT_TRUE(other.erase_recipient("x" + n)); });
        if (seen) {
            const auto found = repository_.find_recipient("y" + n);
            ASSERT_TRUE(found && *found);
            EXPECT_EQ((**found).shipments.size(), 1U)
                << "the erasure removed a shipment y had read";
        }
    }
}

namespace {

// Every row of the lookups' copy, as text, in the order of the ids.
constexpr const char* kLookupRows =
    "SELECT coalesce(string_agg(recipient_id::text || ' ' || orders::text || ' ' || "
    "shipments::text, '; ' ORDER BY recipient_id), '') FROM service_lookups";

// Whether the copy is what rewriting every recipient's row from the tables makes of it (done in
// a transaction rolled back); a failure names both.
testing::AssertionResult lookups_are_exact(const std::string& conninfo) {
    pg::Session session(conninfo);
    // The two texts are read one after the other, so nobody may write to the store while this
    // runs.
    const std::string kept = session.run(kLookupRows);
    // The ids come from the orders and from the copy: the first cover recipients whose row is
    // missing, the second rows left over for recipients without orders. The text compared is that
    // of the last statement.
    const std::string rewritten = session.run(
        "BEGIN; SELECT service_refresh_lookups(ARRAY(SELECT recipient_id FROM service_orders "
        "UNION SELECT recipient_id FROM service_lookups), '{}', true); " +
        std::string(kLookupRows));
    // The rollback keeps the check from repairing what it checks; the copy is left as the store
    // made it.
    session.run("ROLLBACK");
    if (kept == rewritten) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "kept:      " << kept << "\nrewritten: " << rewritten;
}

// The ids of a recipient's found orders and shipments, as "o1 o2 | s1".
std::string found_ids(PostgresRecipientRepository& store, const std::string& id) {
    const auto found = store.find_recipient(id);
    if (!found || !*found) {
        return found ? "not found" : debug_string(found.error());
    }
    std::string ids;
    for (const StoredOrder& order : (**found).orders) {
        // Each order id is followed by a space and each shipment id has one before it, so an order
        // without shipments reads as "new |" and a recipient with neither as "|".
        ids += order.order_id + " ";
    }
    ids += "|";
    for (const StoredShipment& shipment : (**found).shipments) {
        ids += " " + shipment.shipment_id;
    }
    return ids;
}

}  // namespace

// Whoever changes the orders or shipments, this library or anyone writing the tables directly
// (an operator, an older release), each lookup shows the tables as they are: a shipment of an
// order id reaches every recipient with an order of it, once, and only while active.
TEST_F(PostgresStore, LookupsFollowEveryChangeOfTheOrdersAndShipments) {
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_EQ(repository_.save_recipient(recipient(id), 0), 1);
    }
    // a has two orders of the same id, so s1 reaches it by two paths and must still be listed
    // once. s2 is inactive and stays out of the expected texts below.
    ASSERT_TRUE(repository_.add_orders(
        {{.order_id = "shared", .recipient_id = "a"},
         {.order_id = "shared", .recipient_id = "a"},
         {.order_id = "shared", .recipient_id = "b"},
         {.order_id = "own", .recipient_id = "a"}},
        {{.shipment_id = "s1", .order_id = "shared", .shipment_text = "t", .active = true},
         {.shipment_id = "s2", .order_id = "own", .shipment_text = "t", .active = false}}));
    // Each step builds on what the earlier ones left in the tables, so steps cannot be reordered
    // or dropped without working out the later texts again. The three texts are what found_ids
    // gives for a, b and c.
    const struct {
        const char* label;
        std::function<void()> change;
        const char* a;
        const char* b;
        const char* c;
    } steps[] = {
        {"as added", [] {}, "shared shared own | s1", "shared | s1", "|"},
        {"a batch",
         [&] {
             // s3 belongs to an order of an earlier batch, so the lookup of a has to change
             // although this batch names only c as a recipient.
             ASSERT_TRUE(repository_.add_orders(
                 {{.order_id = "new", .recipient_id = "c"}},
                 {{.shipment_id = "s3", .order_id = "own", .shipment_text = "t", .active = true},
                  {.shipment_id = "s4", .order_id = "new", .shipment_text = "t", .active = true}}));
         },
         "shared shared own | s1 s3", "shared | s1", "new | s4"},
        {"an order written directly",
         [&] {
             pg::execute(conninfo_,
                         "INSERT INTO service_orders (order_id, recipient_id, order_list, "
                         "order_value) VALUES ('new', 'b', '{}', 0)");
         },
         "shared shared own | s1 s3", "shared new | s1 s4", "new | s4"},
        {"a shipment written directly",
         [&] {
             pg::execute(conninfo_,
                         "INSERT INTO service_shipments (shipment_id, order_id, shipment_text, "
                         "active, shipment_value) VALUES ('s5', 'shared', 't', true, 0)");
         },
         "shared shared own | s1 s3 s5", "shared new | s1 s4 s5", "new | s4"},
        {"a shipment made inactive",
         [&] {
             pg::execute(conninfo_,
                         "UPDATE service_shipments SET active = false WHERE "
                         "shipment_id = 's1'");
         },
         "shared shared own | s3 s5", "shared new | s4 s5", "new | s4"},
        {"an order moved to another recipient",
         [&] {
             // One update changes two lookups: a loses own and s3, and c gains them. For c, own
             // stands before new, as it keeps the place it had when it was added.
             pg::execute(conninfo_,
                         "UPDATE service_orders SET recipient_id = 'c' WHERE "
                         "order_id = 'own'");
         },
         "shared shared | s5", "shared new | s4 s5", "own new | s3 s4"},
        {"an order deleted",
         [&] {
             // s5 leaves the lookup of b with its order but stays in that of a, who still has
             // orders of that id.
             pg::execute(conninfo_,
                         "DELETE FROM service_orders WHERE recipient_id = 'b' AND "
                         "order_id = 'shared'");
         },
         "shared shared | s5", "new | s4", "own new | s3 s4"},
        {"a recipient erased", [&] { ASSERT_TRUE(repository_.erase_recipient("c")); },
         "shared shared | s5", "new | s4", "not found"},
        {"the shipments emptied", [&] { pg::execute(conninfo_, "TRUNCATE service_shipments"); },
         "shared shared |", "new |", "not found"},
        {"the orders emptied", [&] { pg::execute(conninfo_, "TRUNCATE service_orders"); }, "|", "|",
         "not found"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        EXPECT_EQ(found_ids(repository_, "a"), step.a);
        EXPECT_EQ(found_ids(repository_, "b"), step.b);
        EXPECT_EQ(found_ids(repository_, "c"), step.c);
        // The ids found can be right while the copy differs elsewhere, so the copy is also
        // compared as a whole after each step.
        EXPECT_TRUE(lookups_are_exact(conninfo_));
    }
}

// Batches and erasures on many connections at once, their recipients and order ids overlapping,
// beside writers of single rows straight into the tables (as an operator or an older release
// writes): every call succeeds (none deadlocks), and the copy is exact when they are done.
TEST_F(PostgresStore, ConcurrentBatchesAndErasuresKeepTheLookupsExact) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            PostgresRecipientRepository store = connect_or_fail(conninfo_);
            pg::Session direct(conninfo_);
            for (int round = 0; round < kRounds; ++round) {
                // Three recipients and three order ids for eight threads make overlaps frequent.
                // Thread 1 in round 2 takes recipient r0, order o2 and other order o2. As t times
                // 3 leaves no remainder, order_id depends on the round alone, so threads in the
                // same round use the same one.
                const std::string recipient_id = "r" + std::to_string((t + round) % 3);
                const std::string order_id = "o" + std::to_string((t * 3 + round) % 3);
                const std::string other_order = "o" + std::to_string((t + 2 * round) % 3);
                const std::string shipment = std::to_string(t) + "-" + std::to_string(round);
                const std::string active = round % 4 != 0 ? "true" : "false";
                bool ok = true;
                switch (round % 7) {
                    case 0:  // a shipment alone, straight into its table
                        direct.run(std::string("INSERT INTO service_shipments (shipment_id, "
                                               "order_id, shipment_text, active, "
                                               "shipment_value) VALUES ('")
                                       .append(shipment)
                                       .append("', '")
                                       .append(other_order)
                                       .append("', 't', ")
                                       .append(active)
                                       .append(", 0)"));
                        break;
                    case 1:  // an order alone, the same way
                        direct.run(std::string("INSERT INTO service_orders (order_id, "
                                               "recipient_id, order_list, order_value) VALUES ('")
                                       .append(order_id)
                                       .append("', '")
                                       .append(recipient_id)
                                       .append("', '{}', 0)"));
                        break;
                    // has_value asks whether the call worked, not whether there was anything to
                    // erase; an erasure that finds nothing is no failure here.
                    case 2: ok = store.erase_recipient(recipient_id).has_value(); break;
                    default: {
                        // Orders alone, shipments alone, or both.
                        std::vector<StoredOrder> orders;
                        std::vector<StoredShipment> shipments;
                        // Together with the condition below, a remainder of 0 gives an order
                        // alone, 1 a shipment alone and 2 both: rounds 3, 4 and 5 show one of
                        // each.
                        if (round % 3 != 1) {
                            orders.push_back({.order_id = order_id, .recipient_id = recipient_id});
                        }
                        if (round % 3 != 0) {
                            shipments.push_back({.shipment_id = shipment,
                                                 .order_id = other_order,
                                                 .shipment_text = "t",
                                                 .active = round % 4 != 0});
                        }
                        ok = store.add_orders(std::move(orders), std::move(shipments)).has_value();
                    }
                }
                failures += ok ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // An empty copy could agree with its rewriting without showing anything, so there has to be
    // something to compare.
    EXPECT_NE(pg::query(conninfo_, kLookupRows), "") << "nothing was kept";
    EXPECT_TRUE(lookups_are_exact(conninfo_));
}

// An order of a new order id and a shipment of it, written at once by a batch and straight into
// the table: whichever commits second rewrites the recipient's row seeing the other, so the
// shipment is in every lookup of the recipient.
TEST_F(PostgresStore, AnOrderAndAShipmentOfItWrittenAtOnceMeetInTheLookup) {
    pg::Session direct(conninfo_);
    for (int run = 0; run < 80; ++run) {
        SCOPED_TRACE(run);
        const std::string n = std::to_string(run);
        ASSERT_EQ(repository_.save_recipient(recipient("r" + n), 0), 1);
        at_once(
            [&] {
                ASSERT_TRUE(
                    repository_.add_orders({{.order_id = "o" + n, .recipient_id = "r" + n}}, {}));
            },
            [&] {
                direct.run(std::string("INSERT INTO service_shipments (shipment_id, order_id, "
                                       "shipment_text, active, shipment_value) VALUES ('s")
                               .append(n)
                               .append("', 'o")
                               .append(n)
                               .append("', 't', true, 0)"));
            });
        // For run 5 the text is "o5 | s5", whichever write commits first. A lookup row last
        // written by a transaction that did not see the other one would lack s5.
        ASSERT_EQ(found_ids(repository_, "r" + n),
                  std::string("o").append(n).append(" | s").append(n));
    }
}
