/*
 * Lends database sessions to calls from many threads, never counting more open than the configured
 * maximum. Each public operation passes a lambda to one template, which borrows a session, pings
 * it first if it sat idle too long, runs the lambda on it, gives it back and reports the call. A
 * mutex-guarded state shared by the pool object and its running calls keeps the idle sessions and
 * the counters, and calls that find neither an idle session nor a free slot wait on its condition
 * variable. Sessions are connected, used and closed with the mutex released.
 */
#include "db/postgres/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "db/postgres/session.hpp"

namespace service::db {

namespace {

using Clock = std::chrono::steady_clock;

// A session lent to one call.
struct Lease {
    PostgresRecipientRepository repository;
    Clock::time_point opened;
    bool fresh;  // opened for this call: its round trips so far are this call's
    bool check;  // sat idle long enough to be asked for a round trip first
};

// A session between calls. `since` restarts at each return and drives the idle limit, while
// `opened` travels through every lease unchanged, so a busy session still reaches its maximum
// lifetime.
struct Idle {
    PostgresRecipientRepository repository;
    Clock::time_point opened;
    Clock::time_point since;
    std::thread::id last_used_by;
};

PostgresError configuration_error(std::string message) {
    return {ServiceError::Kind::Unavailable, std::move(message),
            PostgresError::Remedy::FixConfiguration};
}

}  // namespace

// Held by the pool object and by each call in progress. Connection string and options are set
// before the pool is handed out and then read without the lock; everything below the mutex is
// touched only under it. The methods take the mutex themselves, so none may be called with it
// held.
struct PostgresRecipientPool::State {
    std::string conninfo;
    PostgresPoolOptions options;
    PostgresOptions session_options;  // the pool's, without its on_call: the pool reports

    std::mutex mutex;
    std::condition_variable freed;
    // The most recently used last. A thread gets the session it used last when that is idle
    // (so that a thread and its server backend stay paired, as with a connection of its own),
    // else the most recently used one.
    std::vector<Idle> idle;
    // Whenever the mutex is free, `open` equals `in_use` plus `idle.size()`. A session still being
    // opened counts in both `open` and `in_use`, so code that changes one must keep the sum right.
    std::size_t open = 0;  // in use, idle or being opened
    std::size_t in_use = 0;
    std::uint64_t opened = 0;
    std::uint64_t waits = 0;
    std::chrono::nanoseconds waited{};
    std::size_t waiting = 0;  // calls waiting now: a release wakes one only then
    bool closed = false;

    // A session for a call that must be over by `deadline`: an idle one, one opened anew while
    // fewer than max_connections are open, or the first one freed in time.
    std::expected<Lease, PostgresError> acquire(std::string_view operation,
                                                postgres::Deadline deadline) {
        // Declared before the lock so that it is destroyed after it: closing a session talks to
        // the network and must not hold up other calls.
        std::vector<PostgresRecipientRepository> retired;  // closed once the lock is released
        std::unique_lock lock(mutex);
        std::optional<Clock::time_point> waiting_since;
        // Adds this call's wait to the shared total, so it needs the lock. Clearing the start mark
        // keeps the same time from being added twice.
        const auto stop_waiting = [&] {
            if (waiting_since) {
                waited += Clock::now() - *waiting_since;
                waiting_since.reset();
            }
        };
        for (;;) {
            // Read again on each pass, because a wait may have lasted long enough for an idle
            // session to expire.
            const Clock::time_point now = Clock::now();
            while (!idle.empty() && !closed) {
                const auto mine =
                    std::ranges::find(idle, std::this_thread::get_id(), &Idle::last_used_by);
                // Brings this thread's session to the back, where it can be popped cheaply. With
                // A, B, C idle and A its own, the swap gives C, B, A and A is taken. No match, or
                // a match already last, leaves the order alone.
                if (mine != idle.end() && mine + 1 != idle.end()) {
                    std::iter_swap(mine, idle.end() - 1);
                }
                Idle entry = std::move(idle.back());
                idle.pop_back();
                // Reaching either limit exactly counts as expired. Dropping the session frees its
                // slot: with 4 of 4 open and the one idle session expired, `open` falls to 3 and
                // the code below may open a replacement.
                if (now - entry.opened >= options.max_lifetime ||
                    now - entry.since >= options.max_idle_time) {
                    --open;
                    retired.push_back(std::move(entry.repository));
                    continue;
                }
                ++in_use;
                stop_waiting();
                lock.unlock();
                return Lease{.repository = std::move(entry.repository),
                             .opened = entry.opened,
                             .fresh = false,
                             .check = now - entry.since >= options.check_after_idle};
            }
            // Tested on every pass, so a call that was waiting when the pool closed ends here with
            // the same error as a call on a moved-from pool.
            if (closed) {
                return std::unexpected(postgres::moved_from(operation));
            }
            // The slot is claimed under the lock before connecting without it; otherwise two
            // threads could both see the last free slot and exceed the maximum. From here
            // `open_new` must either return a session or give the slot back.
            if (open < options.max_connections) {
                ++open;
                ++in_use;
                ++opened;
                stop_waiting();
                lock.unlock();
                // Expired sessions are closed before the new one connects, so that the server does
                // not briefly hold both.
                retired.clear();
                return open_new(operation, deadline);
            }
            // Set on the first wait only: a call that is woken, finds the session already taken
            // and waits again counts as one wait, timed from its beginning.
            if (!waiting_since) {
                waiting_since = now;
                ++waits;
            }
            // Raised while the lock is held, and the wait releases the lock atomically, so a
            // thread returning a session either sees this waiter or has returned it before the
            // check above.
            ++waiting;
            const std::cv_status woken = freed.wait_until(lock, deadline.at);
            --waiting;
            // A timeout alone is not failure: a session or slot may have been freed just as the
            // deadline passed, and the loop then takes it. A wakeup without a timeout also loops,
            // since another thread may have been faster.
            if (woken == std::cv_status::timeout && idle.empty() &&
                open >= options.max_connections) {
                stop_waiting();
                return std::unexpected(PostgresError(ServiceError::Kind::Unavailable,
                                                     std::string(operation) + ": timed out after " +
                                                         std::to_string(deadline.budget.count()) +
                                                         " ms waiting for a connection",
                                                     PostgresError::Remedy::RetryLater));
            }
        }
    }

    // Opens a session in a slot already counted as open and in use.
    std::expected<Lease, PostgresError> open_new(std::string_view operation,
                                                 postgres::Deadline deadline) {
        // Runs without the lock, so a slow connect does not stop other threads from borrowing or
        // returning sessions.
        auto connected =
            PostgresRecipientRepository::connect_by(conninfo, session_options, deadline);
        if (!connected) {
            // Without this the slot would stay counted for good, and after `max_connections`
            // failed connects every later call would time out. The error gets the operation's name
            // in front, and its outcome is known: the operation itself was never sent.
            give_back_slot();
            std::string message(operation);
            message.append(": ").append(connected.error().message());
            return std::unexpected(PostgresError(connected.error().kind(), std::move(message),
                                                 connected.error().remedy(),
                                                 std::string(connected.error().sqlstate()), false));
        }
        return Lease{.repository = std::move(*connected),
                     .opened = Clock::now(),
                     .fresh = true,
                     .check = false};
    }

    // Gives up a slot whose session is gone.
    void give_back_slot() {
        // Decided under the lock but acted on after it, so that the woken thread does not run
        // straight into a held mutex. One freed slot can serve one waiter, hence a single
        // notification.
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            --open;
            --in_use;
            wake = waiting > 0;
        }
        if (wake) {
            freed.notify_one();
        }
    }

    // Takes back a lent session: idle again while it is still connected, closed otherwise or
    // once the pool has gone.
    void release(Lease lease) {
        // Filled under the lock and destroyed at the end of the method, so closing a dead session
        // happens outside it.
        std::optional<PostgresRecipientRepository> retired;
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            --in_use;
            wake = waiting > 0;
            // Either way a waiter can proceed: a session that is dropped frees a slot to open a
            // new one in, and a session that is kept can be borrowed at once.
            if (closed || !lease.repository.session_ || !lease.repository.session_->connected()) {
                --open;
                retired.emplace(std::move(lease.repository));
            } else {
                // Appended at the back, where `acquire` looks first, and marked with the returning
                // thread so that it can find the session again.
                idle.push_back({.repository = std::move(lease.repository),
                                .opened = lease.opened,
                                .since = Clock::now(),
                                .last_used_by = std::this_thread::get_id()});
            }
        }
        if (wake) {
            freed.notify_one();
        }
    }

    // Closes every idle session; those in use are closed as their calls return them.
    void close() {
        // Takes the idle sessions out under the lock and closes them when the method returns,
        // after the waiters have been woken.
        std::vector<Idle> closing;
        {
            const std::lock_guard lock(mutex);
            closed = true;
            closing.swap(idle);
            // Only the idle ones leave the count here. With 5 open and 2 of them in use, `open`
            // drops to 2, and `release` takes off the rest one by one.
            open -= closing.size();
        }
        // Every waiter has to learn that the pool is closed, so waking a single one would leave
        // the others asleep until their deadlines.
        freed.notify_all();
    }
};

PostgresRecipientPool::PostgresRecipientPool(std::shared_ptr<State> state) noexcept
    : state_(std::move(state)) {}
// Leaves `other` with a null state, which the calls, `stats` and the destructor test for.
PostgresRecipientPool::PostgresRecipientPool(PostgresRecipientPool&& other) noexcept = default;
PostgresRecipientPool& PostgresRecipientPool::operator=(PostgresRecipientPool&& other) noexcept {
    // Without this test, assigning a pool to itself would close it. Otherwise the pool being
    // replaced is closed just as its destructor would do it.
    if (this != &other) {
        if (state_) {
            state_->close();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}
// Does not wait for running calls: they keep the state alive and close their sessions on return.
PostgresRecipientPool::~PostgresRecipientPool() {
    if (state_) {
        state_->close();
    }
}

// Opens the first session right away, so a connection that cannot be made fails here and not in
// the first call.
std::expected<PostgresRecipientPool, PostgresError> PostgresRecipientPool::connect(
    std::string_view conninfo, PostgresPoolOptions options) {
    if (options.max_connections == 0) {
        return std::unexpected(
            configuration_error("connect: max_connections is 0: give a pool at least 1"));
    }
    auto state = std::make_shared<State>();
    state->conninfo = conninfo;
    // Copied before `options` is moved from below. Clearing `on_call` in the copy keeps a call
    // from being reported both by its session and by the pool.
    state->session_options = options.connection;
    state->session_options.on_call = nullptr;
    state->options = std::move(options);
    auto first = PostgresRecipientRepository::connect(conninfo, state->session_options);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    const Clock::time_point now = Clock::now();
    // No lock is needed, as no other thread knows this state yet. The default thread id matches no
    // running thread, so whichever thread calls first gets this session as the last in the list.
    state->idle.push_back(
        {.repository = std::move(*first), .opened = now, .since = now, .last_used_by = {}});
    state->open = 1;
    state->opened = 1;
    return PostgresRecipientPool(std::move(state));
}

// Runs `call` on a borrowed session and returns its result. `Result` is an expected whose error is
// either `PostgresError` or `SaveError`, and both can be built from the `PostgresError` that the
// pool itself produces.
template <typename Result, typename Call>
Result PostgresRecipientPool::serve(std::string_view operation, Call&& call) const {
    using Error = typename Result::error_type;
    // The state is held for the whole call and `this` never touched again, so that a pool
    // destroyed meanwhile frees nothing this call uses.
    const std::shared_ptr<State> state = state_;
    // Returns without a report, because the callback was part of the state that has been moved
    // away.
    if (!state) {
        return std::unexpected(Error(postgres::moved_from(operation)));
    }
    // One deadline covers waiting, connecting, the check and the call: with a timeout of 250 ms,
    // 100 ms spent waiting for a session leave 150 ms for the rest.
    const Clock::time_point start = Clock::now();
    const postgres::Deadline deadline =
        postgres::Deadline::after(state->options.connection.timeout);
    std::uint64_t round_trips = 0;
    // Reads `round_trips` when it is called, so the count must be brought up to date first. It
    // includes checks that failed on sessions since replaced.
    const auto finish = [&](Result result) {
        postgres::report(state->options.connection.on_call, operation, start, round_trips, result);
        return result;
    };
    for (;;) {
        auto lease = state->acquire(operation, deadline);
        if (!lease) {
            return finish(std::unexpected(Error(std::move(lease.error()))));
        }
        PostgresRecipientRepository& repository = lease->repository;
        // A session's counter runs over its whole life, so a reused one is measured from its
        // present value: 40 before and 42 after makes 2. A fresh one starts from 0, which charges
        // its connecting to this call.
        const std::uint64_t before = lease->fresh ? 0 : repository.round_trips();
        repository.session_->lend(deadline);
        if (lease->check) {
            // A session that sat idle proves itself first; one that fails is replaced.
            const auto pinged = repository.ping();
            // Trying again with another session is harmless here, since `call` has not run and no
            // write can be repeated. The loop ends at the latest with a newly opened session,
            // which is not checked, or at the deadline.
            if (!pinged) {
                round_trips += repository.round_trips() - before;
                repository.session_->lend(std::nullopt);
                // With no time left for a replacement the call fails, and `release` decides from
                // the connection's state whether the session is kept.
                if (deadline.passed()) {
                    state->release(std::move(*lease));
                    return finish(std::unexpected(Error(pinged.error())));
                }
                state->give_back_slot();
                continue;
            }
        }
        // Reached at most once per `serve`, as every path from here returns. The lambdas rely on
        // this when they move their arguments, so a retry placed after this point would pass on
        // emptied values.
        Result result = std::forward<Call>(call)(repository);
        round_trips += repository.round_trips() - before;
        // The deadline belongs to this call and is cleared before another thread can borrow the
        // session.
        repository.session_->lend(std::nullopt);
        state->release(std::move(*lease));
        return finish(std::move(result));
    }
}

std::expected<std::int64_t, SaveError> PostgresRecipientPool::save_recipient(
    sync::MergedRecipient recipient, std::int64_t expected_version) const {
    return serve<std::expected<std::int64_t, SaveError>>(
        "save_recipient", [&](PostgresRecipientRepository& repository) {
            return repository.save_recipient(std::move(recipient), expected_version);
        });
}

std::expected<std::int64_t, SaveError> PostgresRecipientPool::save_merge(
    sync::MergeResult result, std::int64_t expected_version) const {
    return serve<std::expected<std::int64_t, SaveError>>(
        "save_merge", [&](PostgresRecipientRepository& repository) {
            return repository.save_merge(std::move(result), expected_version);
        });
}

std::expected<void, PostgresError> PostgresRecipientPool::save_conflict_notes(
    std::string_view recipient_id, std::vector<sync::ConflictNote> notes) const {
    return serve<std::expected<void, PostgresError>>(
        "save_conflict_notes", [&](PostgresRecipientRepository& repository) {
            return repository.save_conflict_notes(recipient_id, std::move(notes));
        });
}

std::expected<std::optional<StoredRecipient>, PostgresError> PostgresRecipientPool::find_recipient(
    std::string_view recipient_id) const {
    // The lambda captures the view by reference, which holds because `serve` runs it before
    // returning and never stores it.
    return serve<std::expected<std::optional<StoredRecipient>, PostgresError>>(
        "find_recipient", [&](PostgresRecipientRepository& repository) {
            return repository.find_recipient(recipient_id);
        });
}

std::expected<std::vector<std::optional<StoredRecipient>>, PostgresError>
PostgresRecipientPool::find_recipients(std::span<const std::string_view> recipient_ids) const {
    return serve<std::expected<std::vector<std::optional<StoredRecipient>>, PostgresError>>(
        "find_recipients", [&](PostgresRecipientRepository& repository) {
            return repository.find_recipients(recipient_ids);
        });
}

std::expected<std::optional<std::vector<sync::ConflictNote>>, PostgresError>
PostgresRecipientPool::find_conflict_notes(std::string_view recipient_id) const {
    return serve<std::expected<std::optional<std::vector<sync::ConflictNote>>, PostgresError>>(
        "find_conflict_notes", [&](PostgresRecipientRepository& repository) {
            return repository.find_conflict_notes(recipient_id);
        });
}

std::expected<void, PostgresError> PostgresRecipientPool::add_orders(
    std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments) const {
    return serve<std::expected<void, PostgresError>>(
        "add_orders", [&](PostgresRecipientRepository& repository) {
            return repository.add_orders(std::move(orders), std::move(shipments));
        });
}

std::expected<bool, PostgresError> PostgresRecipientPool::erase_recipient(
    std::string_view recipient_id) const {
    return serve<std::expected<bool, PostgresError>>(
        "erase_recipient", [&](PostgresRecipientRepository& repository) {
            return repository.erase_recipient(recipient_id);
        });
}

std::expected<void, PostgresError> PostgresRecipientPool::ping() const {
    // On a session due for a check this pings twice, once as the check and once as the call
    // itself.
    return serve<std::expected<void, PostgresError>>(
        "ping", [](PostgresRecipientRepository& repository) { return repository.ping(); });
}

PostgresPoolStats PostgresRecipientPool::stats() const {
    const std::shared_ptr<State> state = state_;
    if (!state) {
        return {};
    }
    // Copying all figures under one lock makes them agree with each other. A call still waiting is
    // already in `waits`, but its time joins `waited` only once the wait ends.
    const std::lock_guard lock(state->mutex);
    return {.open = state->open,
            .in_use = state->in_use,
            .idle = state->idle.size(),
            .opened = state->opened,
            .waits = state->waits,
            .waited = state->waited};
}

}  // namespace service::db
