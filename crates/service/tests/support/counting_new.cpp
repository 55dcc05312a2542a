// The replacement global allocation functions behind allocation_counter.hpp: every form of
// operator new and delete, forwarding to malloc and free.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/allocation_counter.hpp"

namespace support::allocations {

namespace {

// The three totals only ever grow, so a caller measures a stretch of code by the difference
// between two counts() results. They are constant-initialised, so a static constructor that
// allocates before main already finds them usable.
std::atomic<std::uint64_t> allocation_count{0};
std::atomic<std::uint64_t> byte_count{0};
std::atomic<std::uint64_t> free_count{0};

// Allocations still to succeed before the armed failure; negative when nothing is armed.
std::atomic<std::int64_t> countdown{-1};
// Set when the armed failure is delivered, and read and cleared by disarm().
std::atomic<bool> failure_met{false};

// Takes one step off the countdown for each allocation attempt. After fail_after(2) the value goes
// 2 to 1 and 1 to 0 with success, then 0 to -1 with failure, so exactly one attempt fails and
// later ones succeed again.
bool should_fail() noexcept {
    std::int64_t left = countdown.load(std::memory_order_relaxed);
    while (left >= 0) {
        // A failed exchange reloads `left`, so the loop condition is tested again on the fresh
        // value and two threads can't both take the same step.
        if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            if (left == 0) {
                failure_met.store(true, std::memory_order_relaxed);
                return true;
            }
            return false;
        }
    }
    return false;
}

// Returns null for both an armed failure and a real one, and the callers choose between null and
// an exception.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (should_fail()) {
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure here; a zero-size request
    // therefore becomes, and is counted as, one byte.
    if (size == 0) {
        size = 1;
    }
    void* memory = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        memory = std::malloc(size);
    } else {
        // aligned_alloc wants a size that is a multiple of the alignment.
        memory = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    if (memory != nullptr) {
        allocation_count.fetch_add(1, std::memory_order_relaxed);
        // The requested size is counted, not the rounded one: 20 bytes at alignment 32 take a
        // 32-byte block but add 20.
        byte_count.fetch_add(size, std::memory_order_relaxed);
    }
    return memory;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    void* memory = allocate(size, alignment);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

// Memory from malloc and from aligned_alloc both goes back through free, so no form of delete
// needs its size or alignment. Deleting null isn't counted, which keeps frees comparable with
// allocations.
void release(void* memory) noexcept {
    if (memory != nullptr) {
        free_count.fetch_add(1, std::memory_order_relaxed);
        std::free(memory);
    }
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

}  // namespace

Counts counts() noexcept {
    return {.allocations = allocation_count.load(std::memory_order_relaxed),
            .bytes = byte_count.load(std::memory_order_relaxed),
            .frees = free_count.load(std::memory_order_relaxed)};
}

// Zero makes the very next allocation fail. The flag is cleared before arming, so a failure from
// an earlier round isn't reported for this one.
void fail_after(std::uint64_t successes) noexcept {
    failure_met.store(false, std::memory_order_relaxed);
    countdown.store(static_cast<std::int64_t>(successes), std::memory_order_relaxed);
}

// Returns whether the failure was reached since fail_after; false means the code under test made
// too few allocations to meet it.
bool disarm() noexcept {
    countdown.store(-1, std::memory_order_relaxed);
    return failure_met.exchange(false, std::memory_order_relaxed);
}

}  // namespace support::allocations

using support::allocations::allocate;
using support::allocations::allocate_or_throw;
using support::allocations::kDefault;
using support::allocations::release;

void* operator new(std::size_t size) {
    return allocate_or_throw(size, kDefault);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size, kDefault);
}
// The nothrow forms call allocate directly, so an armed failure reaches their caller as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    release(memory);
}
