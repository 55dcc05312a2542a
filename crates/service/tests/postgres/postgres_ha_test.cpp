// The store on a pg_auto_failover formation that the test runs itself (a monitor and two nodes,
// throwaway processes under a folder of its own): merge-loop writers across a planned failover,
// the loss of the primary's whole node and a switchover back. No version may be acknowledged
// twice for one id, every id's stored version must be at least its highest acknowledged one,
// and no call may outlast its timeout. The longest gap without an acknowledged save is printed
// for each event.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service_postgres.hpp"
#include "support/postgres_support.hpp"

namespace {

using namespace service;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pg = support::postgres;

// Runs the formation script; its standard output, or a thrown error when it fails.
std::string formation(const std::string& args) {
    const std::string command = "SERVICE_TEST_OWNER_PID=" + std::to_string(getpid()) +
                                " bash '" SERVICE_TEST_HA_SCRIPT "' " + args;
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) {
        throw std::runtime_error("could not run " + command);
    }
    std::string out;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) {
        out += buffer.data();
    }
    const int status = pclose(pipe.release());
    if (status != 0) {
        throw std::runtime_error(command + " failed (" + std::to_string(status) + ")");
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// A formation in a folder of its own, destroyed however the test ends.
class Formation {
public:
    Formation() {
        char pattern[] = "/tmp/service-ha-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // Its nodes run as the postgres user when the test runs as root: the folder must let
        // them through.
        chmod(made, 0755);
        dir_ = std::string(made) + "/formation";
        // Ports of this process's own, apart from other builds' formations.
        const int port = 21000 + (static_cast<int>(getpid()) % 1500) * 3;
        uri_ = formation("start '" + dir_ + "' " + std::to_string(port));
    }
    ~Formation() {
        try {
            static_cast<void>(formation("destroy '" + dir_ + "'"));
            rmdir(dir_.substr(0, dir_.rfind('/')).c_str());
        } catch (const std::exception& error) {
            std::cerr << error.what() << '\n';
        }
    }
    Formation(const Formation&) = delete;
    Formation& operator=(const Formation&) = delete;

    // The formation's connection string: every node, read-write sessions only.
    [[nodiscard]] std::string conninfo() const { return uri_ + "&user=postgres"; }
    [[nodiscard]] std::string run(const std::string& action, const std::string& node = {}) const {
        return formation(action + " '" + dir_ + "' " + node);
    }

private:
    std::string dir_;
    std::string uri_;
};

struct Ack {
    Clock::time_point at;
    std::string id;
    std::int64_t version;
};

TEST(PostgresFormation, WritersLoseNothingAcrossFailoverNodeLossAndSwitchover) {
    constexpr int kWriters = 8;
    constexpr int kIds = 4;
    constexpr auto kTimeout = 2000ms;
    const Formation cluster;
    pg::migrate_or_fail(cluster.conninfo());

    std::atomic<std::int64_t> longest_call_us{0};
    const auto made = db::PostgresRecipientPool::connect(
        cluster.conninfo(),
        {.max_connections = 8,
         .connection = {
             .timeout = kTimeout, .on_call = [&](const db::PostgresCall& call) {
                 const auto us =
                     std::chrono::duration_cast<std::chrono::microseconds>(call.duration).count();
                 std::int64_t seen = longest_call_us.load();
                 while (us > seen && !longest_call_us.compare_exchange_weak(seen, us)) {
                 }
             }}});
    ASSERT_TRUE(made) << made.error();
    const db::PostgresRecipientPool& pool = *made;

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<Ack> acks;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string id = "ha-" + std::to_string(w % kIds);
            for (int n = 0; !done; ++n) {
                const auto providers = [&] {
                    return sync::MergeInput{
                        .github = {.github_id = id, .github_login = id},
                        .shopify_customer = {.customer_id =
                                                 std::to_string(w) + "-" + std::to_string(n)}};
                };
                const auto saved = api::merge_and_save(pool, id, providers,
                                                       {.max_attempts = 100000, .max_time = 90s});
                if (!saved) {
                    ++failures;
                    ADD_FAILURE() << saved.error();
                    continue;
                }
                const std::lock_guard lock(mutex);
                acks.push_back({.at = Clock::now(), .id = id, .version = *saved});
            }
        });
    }
    // Each event, and when it began.
    std::vector<std::pair<std::string, Clock::time_point>> events;
    const auto settle = [] { std::this_thread::sleep_for(1500ms); };
    try {
        settle();
        events.emplace_back("planned failover", Clock::now());
        static_cast<void>(cluster.run("failover"));
        settle();
        const std::string lost = cluster.run("primary");
        const std::string other = lost == "node1" ? "node2" : "node1";
        events.emplace_back("lost primary node", Clock::now());
        static_cast<void>(cluster.run("kill", lost));
        static_cast<void>(cluster.run("takeover", other));
        settle();
        static_cast<void>(cluster.run("revive", lost));
        events.emplace_back("switchover back", Clock::now());
        static_cast<void>(cluster.run("switchover"));
        settle();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    events.emplace_back("end", Clock::now());
    done = true;
    for (std::thread& writer : writers) {
        writer.join();
    }

    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(std::chrono::microseconds(longest_call_us.load()), kTimeout + 500ms)
        << "a call outlasted its timeout";
    std::map<std::string, std::vector<std::int64_t>> versions;
    for (const Ack& ack : acks) {
        versions[ack.id].push_back(ack.version);
    }
    ASSERT_EQ(versions.size(), static_cast<std::size_t>(kIds));
    for (auto& [id, acknowledged] : versions) {
        SCOPED_TRACE(id);
        std::ranges::sort(acknowledged);
        EXPECT_EQ(std::ranges::adjacent_find(acknowledged), acknowledged.end())
            << "a version acknowledged twice";
        const auto stored = pool.find_recipient(id);
        ASSERT_TRUE(stored && *stored) << (stored ? "not found" : debug_string(stored.error()));
        EXPECT_GE((*stored)->recipient.version, acknowledged.back()) << "an acknowledged save lost";
    }
    // The longest stretch without an acknowledged save that began during each event.
    std::ranges::sort(acks, {}, &Ack::at);
    std::string report =
        "[ ha ] " + std::to_string(acks.size()) + " acknowledged saves; longest write gap:";
    for (std::size_t e = 0; e + 1 < events.size(); ++e) {
        Clock::duration longest{};
        for (std::size_t a = 1; a < acks.size(); ++a) {
            if (acks[a].at >= events[e].second && acks[a - 1].at < events[e + 1].second) {
                longest =
                    std::max(longest, acks[a].at - std::max(acks[a - 1].at, events[e].second));
            }
        }
        report +=
            " " + events[e].first + " " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()) +
            " ms" + (e + 2 < events.size() ? "," : "");
    }
    std::cout << report << '\n';
}

}  // namespace
