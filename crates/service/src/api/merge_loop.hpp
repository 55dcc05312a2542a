// The optimistic merge loop every caller of the pipeline runs: read the stored recipient, merge
// the providers' records over it, save the merge under the version read, and start again when
// another writer came first. Works on any store with the repository's operations (in memory or
// on PostgreSQL); as thread-safe as the store it is given, and holds no state of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "../db/repository.hpp"
#include "../error.hpp"
#include "../sync/merge.hpp"
#include "../sync/records.hpp"

namespace service::api {

// How long the loop keeps trying.
struct MergeLoopOptions {
    // Attempts at most, the first included: each is one read, one merge and one save.
    int max_attempts = 10;
    // The time after which no new attempt starts (a back-off that would end past it is not
    // slept): the loop returns within about this plus one attempt.
    std::chrono::milliseconds max_time = std::chrono::seconds(30);
    // The back-off after an Unavailable or Conflict error: a random time up to this, doubling
    // with each such error up to max_backoff ("full jitter", so that writers spread out).
    std::chrono::milliseconds first_backoff = std::chrono::milliseconds(20);
    std::chrono::milliseconds max_backoff = std::chrono::seconds(1);
};

namespace merge_loop_detail {

using Found = std::expected<std::optional<db::StoredRecipient>, ServiceError>;
using Saved = std::variant<std::int64_t, db::VersionConflict, ServiceError>;

// The stores' lookups and saves, as one shape.
inline Found found(std::optional<db::StoredRecipient> recipient) {
    return recipient;
}
inline Found found(Found recipient) {
    return recipient;
}
inline Saved saved(std::expected<std::int64_t, db::VersionConflict> result) {
    if (result) {
        return *result;
    }
    return result.error();
}
inline Saved saved(
    std::expected<std::int64_t, std::variant<db::VersionConflict, ServiceError>> result) {
    if (result) {
        return *result;
    }
    return std::visit([](auto&& error) { return Saved(std::forward<decltype(error)>(error)); },
                      std::move(result.error()));
}

}  // namespace merge_loop_detail

// Merges `providers()` (the provider records, whose `existing` the loop fills with what it
// read; called once per attempt, so they may be fetched anew) over the recipient stored under
// `recipient_id`, and saves the merge with its notes (`save_merge`) under the version read.
// The records must merge into `recipient_id`. On a VersionConflict it reads and merges again at
// once; on Conflict or Unavailable it backs off first. Returns the version saved, or, once
// `options` give up, the last error: Unavailable or Conflict as the store said it, or Conflict
// saying that the recipient kept changing.
template <typename Store, typename Providers>
[[nodiscard]] std::expected<std::int64_t, ServiceError> merge_and_save(
    Store& store, std::string_view recipient_id, Providers&& providers,
    MergeLoopOptions options = {}) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + options.max_time;
    std::minstd_rand random(std::random_device{}());
    std::chrono::milliseconds backoff = options.first_backoff;
    std::optional<ServiceError> last;
    for (int attempt = 0; attempt < std::max(1, options.max_attempts); ++attempt) {
        if (last) {
            // An error the store reported: wait a random part of the back-off, unless that
            // would end past the time given.
            std::uniform_int_distribution<std::int64_t> part(
                0, std::max<std::int64_t>(0, backoff.count()));
            const std::chrono::milliseconds pause(part(random));
            if (Clock::now() + pause > give_up) {
                break;
            }
            std::this_thread::sleep_for(pause);
            backoff = std::min(backoff * 2, options.max_backoff);
        } else if (attempt > 0 && Clock::now() > give_up) {
            break;
        }
        merge_loop_detail::Found read =
            merge_loop_detail::found(store.find_recipient(recipient_id));
        if (!read) {
            last = std::move(read.error());
            continue;
        }
        sync::MergeInput input = std::invoke(providers);
        const std::int64_t expected = *read ? (**read).recipient.version : 0;
        if (*read) {
            input.existing = std::move((**read).recipient);
        }
        merge_loop_detail::Saved outcome = merge_loop_detail::saved(
            store.save_merge(sync::merge_recipient(std::move(input)), expected));
        if (const auto* version = std::get_if<std::int64_t>(&outcome)) {
            return *version;
        }
        if (const auto* error = std::get_if<ServiceError>(&outcome)) {
            last = *error;
            continue;
        }
        const auto& conflict = std::get<db::VersionConflict>(outcome);
        last.reset();
        if (attempt + 1 >= options.max_attempts) {
            return std::unexpected(
                ServiceError(ServiceError::Kind::Conflict,
                             "merge_and_save: the recipient kept changing: gave up after " +
                                 std::to_string(attempt + 1) + " attempts (last expected version " +
                                 std::to_string(conflict.expected) + ", stored " +
                                 std::to_string(conflict.actual) + ")"));
        }
    }
    if (!last) {
        last = ServiceError(ServiceError::Kind::Conflict,
                            "merge_and_save: the recipient kept changing until the time given "
                            "ran out");
    }
    return std::unexpected(std::move(*last));
}

}  // namespace service::api
