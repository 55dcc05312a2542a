// The two checks of the merge pipeline suite beside GoogleTest's equality check, shaped like
// its reports: a condition check that fails with a fixed message, and a success check that
// takes a result's value or fails with the error's Debug rendering.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "service.hpp"

namespace suite {

namespace sync = service::sync;
namespace db = service::db;
namespace api = service::api;

// What a case body returns; a case name then starts where a table row says it does.
using fn = void;

// A present optional text, to compare optional texts with.
inline std::optional<std::string_view> present(std::string_view text) {
    return text;
}

// Passes when `condition` holds, else fails with `message` and nothing else.
inline testing::AssertionResult condition_holds(const char* /*condition_text*/,
                                                const char* /*message_text*/, bool condition,
                                                const char* message) {
    if (condition) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << message;
}

// Passes when `result` holds a value, else fails with "<what>: " and the error's rendering.
template <typename T>
testing::AssertionResult holds_value(const char* /*result_text*/, const char* /*what_text*/,
                                     const std::expected<T, service::ServiceError>& result,
                                     const char* what) {
    if (result) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << what << ": " << result.error();
}

}  // namespace suite

// Ends the case with exactly `message` when `condition` is false.
#define SUITE_CHECK(condition, message) \
    ASSERT_PRED_FORMAT2(::suite::condition_holds, condition, message)

// Ends the case when `result` holds an error; otherwise declares `name` holding its value.
#define SUITE_TAKE_VALUE(name, result, what)                 \
    ASSERT_PRED_FORMAT2(::suite::holds_value, result, what); \
    auto name = *std::move(result) /* NOLINT(bugprone-macro-parentheses): a declared name */
