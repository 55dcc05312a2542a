// Counts the program's heap allocations and can make one of them fail. Linking
// counting_new.cpp replaces the global operator new and delete of the whole program, so only
// test and benchmark executables that are not built with a sanitizer link it. The counters are
// atomic; arming a failure is meant for one thread at a time.
#pragma once

#include <cstdint>

namespace support::allocations {

struct Counts {
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
    std::uint64_t frees = 0;
};

// The totals since the program started.
[[nodiscard]] Counts counts() noexcept;

// Makes the allocation after the next `successes` ones fail (throwing std::bad_alloc, or
// returning null from a nothrow form), once.
void fail_after(std::uint64_t successes) noexcept;

// Cancels an armed failure. Returns whether the armed failure was met since it was armed.
bool disarm() noexcept;

// Counts what happens between its construction and `counted()`.
class Scope {
public:
    Scope() noexcept : start_(counts()) {}

    [[nodiscard]] Counts counted() const noexcept {
        const Counts now = counts();
        return {.allocations = now.allocations - start_.allocations,
                .bytes = now.bytes - start_.bytes,
                .frees = now.frees - start_.frees};
    }

private:
    Counts start_;
};

}  // namespace support::allocations
