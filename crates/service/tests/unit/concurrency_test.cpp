// Writers and readers sharing one repository under a lock that its owner provides, as the
// repository itself takes none: optimistic read-modify-write must lose no update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "service.hpp"

namespace {

using namespace service;

// Four writers with 200 updates each make 800 accepted saves, so the final version is 801 after
// the seeding save and the list holds 800 markers. The expectations derive from these constants,
// so changing one changes the load without touching the checks.
constexpr int kWriters = 4;
constexpr int kReaders = 4;
constexpr int kUpdatesPerWriter = 200;
constexpr int kReadsPerReader = 400;

// What a reader found in one pass: the version comes from the lookup, the marker count from the
// snapshot. Worker threads only record, and the main thread judges the records after the joins.
struct Observation {
    std::int64_t version;
    std::size_t markers;
};

// One writer's outcome, touched by that writer alone until it is joined. The number of accepted
// saves is fixed, while the number of conflicts depends on scheduling.
struct WriterTally {
    int accepted = 0;
    int conflicts = 0;
};

TEST(ConcurrentUse, OptimisticWritersLoseNoUpdateAndReadersSeeVersionsRise) {
    db::RecipientRepository repository;
    std::shared_mutex lock;
    ASSERT_EQ(repository.save_recipient({.recipient_id = "octocat"}, 0), 1);

    std::vector<WriterTally> tallies(kWriters);
    std::vector<std::vector<Observation>> seen(kReaders);
    // The count must equal the number of threads started below. With fewer arrivals, everyone
    // would wait here forever.
    std::latch start(kWriters + kReaders);
    std::vector<std::thread> threads;
    threads.reserve(kWriters + kReaders);

    for (int w = 0; w < kWriters; ++w) {
        // The index is captured by value because the loop variable moves on, everything else by
        // reference. Those locals must outlive the threads, so nothing may leave the test before
        // the joins.
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int i = 0; i < kUpdatesPerWriter; ++i) {
                const std::string marker = "w" + std::to_string(w) + "-" + std::to_string(i);
                while (true) {
                    std::optional<db::StoredRecipient> found;
                    {
                        const std::shared_lock reading(lock);
                        found = repository.find_recipient("octocat");
                    }
                    if (!found) {
                        return;  // cannot happen; the main thread sees the missing markers
                    }
                    found->recipient.missing_fields.push_back(marker);
                    // Read before the recipient is moved into the save. If another writer saved
                    // after the shared lock was released, this version is stale, the save is
                    // refused, and the loop starts again from a fresh lookup, so the marker is
                    // added once to the newer list.
                    const std::int64_t expected = found->recipient.version;
                    std::expected<std::int64_t, db::VersionConflict> saved;
                    {
                        const std::unique_lock writing(lock);
                        saved = repository.save_recipient(std::move(found->recipient), expected);
                    }
                    if (saved) {
                        ++tallies[static_cast<std::size_t>(w)].accepted;
                        break;
                    }
                    ++tallies[static_cast<std::size_t>(w)].conflicts;
                }
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            start.arrive_and_wait();
            auto& mine = seen[static_cast<std::size_t>(r)];
            mine.reserve(kReadsPerReader);
            for (int i = 0; i < kReadsPerReader; ++i) {
                // One lock spans both calls; with a lock for each, a writer could save between
                // them and the version would no longer match the snapshot.
                const std::shared_lock reading(lock);
                const auto found = repository.find_recipient("octocat");
                const auto snapshot = api::recipient_snapshot(repository, "octocat");
                if (found && snapshot) {
                    mine.push_back({found->recipient.version, snapshot->missing_fields.size()});
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    int accepted = 0;
    for (const WriterTally& tally : tallies) {
        accepted += tally.accepted;
        EXPECT_EQ(tally.accepted, kUpdatesPerWriter);
    }
    const auto final_state = repository.find_recipient("octocat");
    ASSERT_TRUE(final_state);
    EXPECT_EQ(final_state->recipient.version, 1 + accepted) << "versions have gaps";
    const std::vector<std::string>& markers = final_state->recipient.missing_fields;
    EXPECT_EQ(markers.size(), static_cast<std::size_t>(kWriters * kUpdatesPerWriter));
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kUpdatesPerWriter; ++i) {
            const std::string marker = "w" + std::to_string(w) + "-" + std::to_string(i);
            ASSERT_EQ(std::ranges::count(markers, marker), 1) << marker << " lost or doubled";
        }
    }
    for (const auto& observations : seen) {
        ASSERT_EQ(observations.size(), static_cast<std::size_t>(kReadsPerReader));
        for (std::size_t i = 0; i < observations.size(); ++i) {
            // The seeding save gives version 1 with no markers and each accepted save adds one of
            // each, so version 5 must come with 4 markers.
            EXPECT_EQ(observations[i].markers + 1,
                      static_cast<std::size_t>(observations[i].version))
                << "a snapshot and a lookup under one lock disagree";
            if (i > 0) {
                ASSERT_LE(observations[i - 1].version, observations[i].version)
                    << "a reader saw the version go down";
            }
        }
    }
}

}  // namespace
