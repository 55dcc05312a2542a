// The optimistic merge loop every caller of the pipeline runs: read the stored recipient, merge
// the providers' records over it, save the merge under the version read, and start again when
// another writer came first. Works on any store with the repository's operations (in memory or
// on PostgreSQL); as thread-safe as the store it is given, and holds no state of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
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
    // The back-off after an error worth retrying: a random time up to this, doubling with each
    // such error up to max_backoff ("full jitter", so that writers spread out).
    std::chrono::milliseconds first_backoff = std::chrono::milliseconds(20);
    std::chrono::milliseconds max_backoff = std::chrono::seconds(1);
};

namespace merge_loop_detail {

// The shapes of the stores' lookups and saves: a store that cannot fail (the in-memory one)
// answers with plain values, any other with its own error type, derived from ServiceError.
template <typename Result>
struct LookupShape : std::false_type {};
template <>
struct LookupShape<std::optional<db::StoredRecipient>> : std::true_type {
    using Error = ServiceError;
};
template <typename E>
struct LookupShape<std::expected<std::optional<db::StoredRecipient>, E>>
    : std::bool_constant<std::derived_from<E, ServiceError>> {
    using Error = E;
};

template <typename Result>
struct SaveShape : std::false_type {};
template <>
struct SaveShape<std::expected<std::int64_t, db::VersionConflict>> : std::true_type {
    using Error = void;
};
template <typename E>
struct SaveShape<std::expected<std::int64_t, std::variant<db::VersionConflict, E>>>
    : std::bool_constant<std::derived_from<E, ServiceError>> {
    using Error = E;
};

template <typename Store>
using LookupOf = LookupShape<
    std::remove_cvref_t<decltype(std::declval<Store&>().find_recipient(std::string_view()))>>;
template <typename Store>
using SaveOf = SaveShape<std::remove_cvref_t<decltype(std::declval<Store&>().save_merge(
    std::declval<sync::MergeResult>(), std::int64_t{}))>>;

}  // namespace merge_loop_detail

// What the merge loop needs of a store: `find_recipient(std::string_view)` answering with
// `std::optional<StoredRecipient>` or `std::expected<std::optional<StoredRecipient>, E>`, and
// `save_merge(sync::MergeResult, std::int64_t)` answering with `std::expected<std::int64_t,
// VersionConflict>` or `std::expected<std::int64_t, std::variant<VersionConflict, E>>`, for one
// error type E derived from ServiceError.
template <typename Store>
concept MergeStore = requires(Store& store, std::string_view id, sync::MergeResult merge,
                              std::int64_t version) {
    store.find_recipient(id);
    store.save_merge(std::move(merge), version);
}
&&merge_loop_detail::LookupOf<Store>::value&& merge_loop_detail::SaveOf<Store>::value &&
    (std::is_void_v<typename merge_loop_detail::SaveOf<Store>::Error> ||
     std::is_same_v<typename merge_loop_detail::SaveOf<Store>::Error,
                    typename merge_loop_detail::LookupOf<Store>::Error>);

// The error type of a store's calls: ServiceError for a store that never fails.
template <MergeStore Store>
using StoreError = typename merge_loop_detail::LookupOf<Store>::Error;

namespace merge_loop_detail {

using Clock = std::chrono::steady_clock;

// Whether `error` is worth another attempt: what the store says of it where it says (a remedy),
// otherwise any Conflict or Unavailable.
template <typename E>
bool transient(const E& error) {
    if constexpr (requires { error.remedy() == E::Remedy::RetryLater; }) {
        return error.remedy() == E::Remedy::RetryLater;
    } else {
        return error.kind() != ServiceError::Kind::NotFound;
    }
}

// An error of the loop's own, in the store's error type.
template <typename E>
E own_error(ServiceError::Kind kind, std::string message, bool retry_later) {
    if constexpr (std::is_same_v<E, ServiceError>) {
        static_cast<void>(retry_later);
        return ServiceError(kind, std::move(message));
    } else {
        return E(kind, std::move(message), retry_later ? E::Remedy::RetryLater : E::Remedy::None);
    }
}

template <typename E>
std::expected<std::optional<db::StoredRecipient>, E> found(
    std::optional<db::StoredRecipient>&& recipient) {
    return std::move(recipient);
}
template <typename E>
std::expected<std::optional<db::StoredRecipient>, E> found(
    std::expected<std::optional<db::StoredRecipient>, E>&& recipient) {
    return std::move(recipient);
}

template <typename E>
using Saved = std::variant<std::int64_t, db::VersionConflict, E>;
template <typename E>
Saved<E> saved(std::expected<std::int64_t, db::VersionConflict> result) {
    if (result) {
        return *result;
    }
    return result.error();
}
template <typename E>
Saved<E> saved(std::expected<std::int64_t, std::variant<db::VersionConflict, E>> result) {
    if (result) {
        return *result;
    }
    return std::visit([](auto&& error) { return Saved<E>(std::forward<decltype(error)>(error)); },
                      std::move(result.error()));
}

}  // namespace merge_loop_detail

// Merges `providers()` (the provider records, whose `existing` the loop fills with what it
// read; called once per attempt, so they may be fetched anew) over the recipient stored under
// `recipient_id`, and saves the merge with its notes (`save_merge`) under the version read.
// On a VersionConflict it reads and merges again at once; on an error worth retrying (a
// PostgresError whose remedy is RetryLater; for a store whose errors say no more, Conflict or
// Unavailable) it backs off first, the read's errors as the save's. Returns the version saved;
// otherwise, at once, any other error of the store, or an error of the store's type: Conflict
// naming both ids, nothing saved, when the records merge into another id than `recipient_id`;
// and once `options` give up, the last error, or Conflict saying that the recipient kept
// changing.
template <MergeStore Store, typename Providers>
[[nodiscard]] std::expected<std::int64_t, StoreError<Store>> merge_and_save(
    Store& store, std::string_view recipient_id, Providers&& providers,
    MergeLoopOptions options = {}) {
    using Error = StoreError<Store>;
    using merge_loop_detail::Clock;
    const Clock::time_point give_up = Clock::now() + options.max_time;
    std::minstd_rand random(std::random_device{}());
    std::chrono::milliseconds backoff = options.first_backoff;
    std::optional<Error> last;
    for (int attempt = 0; attempt < std::max(1, options.max_attempts); ++attempt) {
        if (last) {
            // An error worth retrying: wait a random part of the back-off, unless that would end
            // past the time given.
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
        auto read = merge_loop_detail::found<Error>(store.find_recipient(recipient_id));
        if (!read) {
            if (!merge_loop_detail::transient(read.error())) {
                return std::unexpected(std::move(read.error()));
            }
            last = std::move(read.error());
            continue;
        }
        sync::MergeInput input = std::invoke(providers);
        const std::int64_t expected = *read ? (**read).recipient.version : 0;
        if (*read) {
            input.existing = std::move((**read).recipient);
        }
        sync::MergeResult merged = sync::merge_recipient(std::move(input));
        if (merged.recipient.recipient_id != recipient_id) {
            return std::unexpected(merge_loop_detail::own_error<Error>(
                ServiceError::Kind::Conflict,
                "merge_and_save: the providers' records merge into recipient " +
                    merged.recipient.recipient_id + ", not " + std::string(recipient_id) +
                    "; nothing was saved",
                false));
        }
        merge_loop_detail::Saved<Error> outcome =
            merge_loop_detail::saved<Error>(store.save_merge(std::move(merged), expected));
        if (const auto* version = std::get_if<std::int64_t>(&outcome)) {
            return *version;
        }
        if (auto* error = std::get_if<Error>(&outcome)) {
            if (!merge_loop_detail::transient(*error)) {
                return std::unexpected(std::move(*error));
            }
            last = std::move(*error);
            continue;
        }
        const auto& conflict = std::get<db::VersionConflict>(outcome);
        last.reset();
        if (attempt + 1 >= options.max_attempts) {
            return std::unexpected(merge_loop_detail::own_error<Error>(
                ServiceError::Kind::Conflict,
                "merge_and_save: the recipient kept changing: gave up after " +
                    std::to_string(attempt + 1) + " attempts (last expected version " +
                    std::to_string(conflict.expected) + ", stored " +
                    std::to_string(conflict.actual) + ")",
                true));
        }
    }
    if (!last) {
        last = merge_loop_detail::own_error<Error>(
            ServiceError::Kind::Conflict,
            "merge_and_save: the recipient kept changing until the time given ran out", true);
    }
    return std::unexpected(std::move(*last));
}

}  // namespace service::api
