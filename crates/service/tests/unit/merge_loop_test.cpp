// The optimistic merge loop on the in-memory repository, with another writer coming in between
// its read and its save, and on stores that fail for a while.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/merge_loop.hpp"
#include "db/repository.hpp"

namespace {

using namespace service;
using db::RecipientRepository;
using db::StoredRecipient;
using db::VersionConflict;

// The login becomes the recipient id in the merge, so it has to match the id handed to
// merge_and_save. The Discord name is the value the tests vary to provoke differences.
sync::MergeInput providers_for(std::string login, std::string discord) {
    return {.github = {.github_id = "gh-1",
                       .discord_username = std::move(discord),
                       .github_login = std::move(login)}};
}

// The repository, with another writer who sets a manual override just before each of this
// store's first `interruptions` saves, so that each of those is judged against a newer version.
class InterruptedStore {
public:
    explicit InterruptedStore(int interruptions) : interruptions_(interruptions) {}

    std::optional<StoredRecipient> find_recipient(std::string_view id) const {
        return repository.find_recipient(id);
    }
    std::expected<std::int64_t, VersionConflict> save_merge(sync::MergeResult result,
                                                            std::int64_t expected) {
        // Counts attempts, refused ones included, but not the other writer's saves, which go
        // straight to the repository.
        ++saves;
        // The post-decrement compares the old value: starting from 2, the calls see 2, 1 and 0, so
        // the first two are interrupted and the third goes through.
        if (interruptions_-- > 0) {
            auto stored = repository.find_recipient(result.recipient.recipient_id);
            // With nothing stored yet, the other writer creates the record from the incoming one
            // at version 1, so a caller expecting 0 is refused as well.
            sync::MergedRecipient other = stored ? stored->recipient : result.recipient;
            other.manual_overrides.discord_username = "manual";
            other.discord_username = "manual";
            // Saving against the version just read succeeds and raises it by one, which makes the
            // caller's expected version outdated before it is judged below.
            EXPECT_TRUE(repository.save_recipient(other, stored ? stored->recipient.version : 0));
        }
        return repository.save_merge(std::move(result), expected);
    }

    RecipientRepository repository;
    int saves = 0;

private:
    int interruptions_;
};

TEST(MergeAndSave, ReadsAndMergesAgainAfterAVersionConflictAndLosesNoUpdate) {
    InterruptedStore store(2);
    // Seeds version 1 through the inner repository, so neither the save counter nor the
    // interruptions are used up.
    ASSERT_EQ(store.repository.save_recipient(
                  sync::merge_recipient(providers_for("octocat", "octo")).recipient, 0),
              1);
    int fetched = 0;
    // The first attempt reads version 1, the other writer makes it 2, and the save is refused. The
    // second reads 2 and meets 3. The third reads 3, is not interrupted and lands as 4.
    const auto saved = api::merge_and_save(store, "octocat", [&] {
        ++fetched;
        return providers_for("octocat", "renamed");
    });
    ASSERT_EQ(saved, 4) << "two interrupting saves, then this merge's";
    EXPECT_EQ(store.saves, 3);
    EXPECT_EQ(fetched, 3) << "the providers are asked once per attempt";
    const auto stored = store.repository.find_recipient("octocat");
    ASSERT_TRUE(stored);
    // The provider input holds no override, so this value can only have come from rereading the
    // other writer's record.
    EXPECT_EQ(stored->recipient.manual_overrides.discord_username, "manual")
        << "the other writer's override was merged over, not overwritten";
    EXPECT_EQ(stored->recipient.discord_username, "manual");
    const auto notes = store.repository.find_conflict_notes("octocat");
    ASSERT_TRUE(notes);
    EXPECT_FALSE(notes->empty()) << "the notes of the merge that landed";
}

TEST(MergeAndSave, GivesUpOnVersionConflictsAfterTheAttemptsGiven) {
    // Far more interruptions than the three attempts allowed, so no save can land.
    InterruptedStore store(100);
    const auto saved = api::merge_and_save(
        store, "octocat", [] { return providers_for("octocat", "octo"); }, {.max_attempts = 3});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ServiceError::Kind::Conflict);
    // A search limited to position 0 tests for a prefix and leaves the rest of the message free.
    EXPECT_EQ(saved.error().message().rfind("merge_and_save: the recipient kept changing", 0), 0U)
        << saved.error();
    EXPECT_EQ(store.saves, 3);
}

// A store whose calls fail with `kind` the first `failures` times.
class FailingStore {
public:
    FailingStore(ServiceError::Kind kind, int failures) : kind_(kind), failures_(failures) {}

    // This store wraps its result in an expected, while InterruptedStore returns a plain optional;
    // the loop has to work with both shapes.
    std::expected<std::optional<StoredRecipient>, ServiceError> find_recipient(
        std::string_view id) {
        ++calls;
        if (failures_-- > 0) {
            // The call number in the text makes each error distinct, so a test can tell which one
            // the loop returned.
            return std::unexpected(
                ServiceError(kind_, "find_recipient: down " + std::to_string(calls)));
        }
        return repository.find_recipient(id);
    }
    std::expected<std::int64_t, std::variant<VersionConflict, ServiceError>> save_merge(
        sync::MergeResult result, std::int64_t expected) {
        auto saved = repository.save_merge(std::move(result), expected);
        if (!saved) {
            // A refused save becomes the VersionConflict alternative of the variant, so the loop
            // can tell it from a store error.
            return std::unexpected(saved.error());
        }
        return *saved;
    }

    RecipientRepository repository;
    int calls = 0;

private:
    ServiceError::Kind kind_;
    int failures_;
};

TEST(MergeAndSave, BacksOffOnErrorsAndSucceedsOnceTheStoreAnswers) {
    for (const ServiceError::Kind kind :
         {ServiceError::Kind::Unavailable, ServiceError::Kind::Conflict}) {
        SCOPED_TRACE(kind_name(kind));
        // Three failed reads, then the fourth finds no record and the merge is saved as version 1.
        // A store error of kind Conflict is retried like Unavailable.
        FailingStore store(kind, 3);
        const auto saved =
            api::merge_and_save(store, "octocat", [] { return providers_for("octocat", "octo"); },
                                {.first_backoff = std::chrono::milliseconds(1)});
        EXPECT_EQ(saved, 1);
        EXPECT_EQ(store.calls, 4);
    }
}

TEST(MergeAndSave, ReturnsTheLastErrorAtTheBoundNeverSpinning) {
    struct Bound {
        const char* label;
        api::MergeLoopOptions options;
        int most_calls;
    };
    const Bound bounds[] = {
        {"attempts", {.max_attempts = 4, .first_backoff = std::chrono::milliseconds(1)}, 4},
        // A time bound: back-offs of up to 50 ms within 120 ms leave room for a few calls.
        {"time",
         {.max_attempts = 1000,
          .max_time = std::chrono::milliseconds(120),
          .first_backoff = std::chrono::milliseconds(50),
          .max_backoff = std::chrono::milliseconds(50)},
         200},
    };
    for (const Bound& bound : bounds) {
        SCOPED_TRACE(bound.label);
        // A million failures outlast both bounds, so the loop can end only by giving up.
        FailingStore store(ServiceError::Kind::Unavailable, 1'000'000);
        const auto started = std::chrono::steady_clock::now();
        const auto saved = api::merge_and_save(
            store, "octocat", [] { return providers_for("octocat", "octo"); }, bound.options);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(saved);
        // The expected text is built from the total number of calls, so returning an earlier error
        // than the last would not match.
        EXPECT_EQ(saved.error(),
                  ServiceError(ServiceError::Kind::Unavailable,
                               "find_recipient: down " + std::to_string(store.calls)));
        // In the time row, a loop that did not wait would run on towards its 1000 attempts and
        // pass the limit of 200.
        EXPECT_LE(store.calls, bound.most_calls);
        // The extra 250 ms allow for late wake-ups and a slow machine. The attempts row uses the
        // default max_time here.
        EXPECT_LT(took, bound.options.max_time + std::chrono::milliseconds(250));
    }
}

// Writers on threads, each merging into one recipient through a shared repository: every merge
// lands once, on a version of its own.
TEST(MergeAndSave, ConcurrentWritersEachLandOnceOnAVersionOfTheirOwn) {
    constexpr int kThreads = 8;
    constexpr int kMergesEach = 25;
    // Each call takes the lock by itself, so the repository is protected but the gap between a
    // read and its save stays open. Holding the lock across both would remove the version
    // conflicts this test relies on.
    struct Locked {
        std::optional<StoredRecipient> find_recipient(std::string_view id) {
            const std::scoped_lock lock(mutex);
            return repository.find_recipient(id);
        }
        std::expected<std::int64_t, VersionConflict> save_merge(sync::MergeResult result,
                                                                std::int64_t expected) {
            const std::scoped_lock lock(mutex);
            return repository.save_merge(std::move(result), expected);
        }
        std::mutex mutex;
        RecipientRepository repository;
    } store;
    std::mutex versions_mutex;
    std::set<std::int64_t> versions;
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int m = 0; m < kMergesEach; ++m) {
                const std::string name = "w" + std::to_string(t) + "-" + std::to_string(m);
                const auto saved = api::merge_and_save(
                    store, "octocat", [&] { return providers_for("octocat", name); },
                    {.max_attempts = 10'000});
                // A failed ASSERT returns from this lambda alone: that writer stops, the others go
                // on, and the count after the joins shows the shortfall.
                ASSERT_TRUE(saved) << saved.error();
                const std::scoped_lock lock(versions_mutex);
                EXPECT_TRUE(versions.insert(*saved).second) << "version " << *saved << " twice";
            }
        });
    }
    // All writers must be joined before the set and the repository are read below without a lock.
    for (std::thread& writer : writers) {
        writer.join();
    }
    constexpr int kTotal = kThreads * kMergesEach;
    // 200 distinct versions with smallest 1 and largest 200 leave no room for a gap, so no merge
    // was lost or counted twice.
    ASSERT_EQ(versions.size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(*versions.begin(), 1);
    EXPECT_EQ(*versions.rbegin(), kTotal);
    EXPECT_EQ(store.repository.find_recipient("octocat")->recipient.version, kTotal);
}

}  // namespace
