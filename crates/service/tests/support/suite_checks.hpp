// The three checks of the merge pipeline suite, shaped like GoogleTest's reports: an equality
// check, a condition check that fails with a fixed message, and a success check that takes a
// result's value or fails with the error's Debug rendering. Each failure is reported at its
// line and column, "file:line:column: Failure", by the printer that main installs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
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

// Where the check now being evaluated stands, while it is evaluated on this thread; GoogleTest
// records a failure's line but not its column, so the printer finds the column here.
class CheckSite {
public:
    explicit CheckSite(std::source_location where) noexcept : where_(where), outer_(current()) {
        current() = this;
    }
    ~CheckSite() { current() = outer_; }
    CheckSite(const CheckSite&) = delete;
    CheckSite& operator=(const CheckSite&) = delete;

    // The column of the check that failed at `file`:`line`, or 0 when none is being evaluated.
    static unsigned column_of(const char* file, int line) noexcept {
        const CheckSite* site = current();
        if (site == nullptr || file == nullptr ||
            site->where_.line() != static_cast<unsigned>(line) ||
            std::string_view(site->where_.file_name()) != file) {
            return 0;
        }
        return site->where_.column();
    }

private:
    static const CheckSite*& current() noexcept {
        thread_local const CheckSite* site = nullptr;
        return site;
    }
    std::source_location where_;
    const CheckSite* outer_;
};

// GoogleTest's own printer, except that a failed check of the suite is reported as
// "file:line:column: Failure", the form compilers use, so that editors and CI jump to it.
class ColumnPrinter : public testing::TestEventListener {
public:
    explicit ColumnPrinter(testing::TestEventListener* inner) : inner_(inner) {}

    void OnTestPartResult(const testing::TestPartResult& result) override {
        const unsigned column = CheckSite::column_of(result.file_name(), result.line_number());
        if (column == 0 || result.type() == testing::TestPartResult::kSuccess ||
            result.type() == testing::TestPartResult::kSkip) {
            inner_->OnTestPartResult(result);
            return;
        }
        std::printf("%s:%d:%u: Failure\n%s\n", result.file_name(), result.line_number(), column,
                    result.message());
        std::fflush(stdout);
    }

    void OnTestProgramStart(const testing::UnitTest& test) override {
        inner_->OnTestProgramStart(test);
    }
    void OnTestIterationStart(const testing::UnitTest& test, int iteration) override {
        inner_->OnTestIterationStart(test, iteration);
    }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& test) override {
        inner_->OnEnvironmentsSetUpStart(test);
    }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& test) override {
        inner_->OnEnvironmentsSetUpEnd(test);
    }
    void OnTestSuiteStart(const testing::TestSuite& suite) override {
        inner_->OnTestSuiteStart(suite);
    }
    void OnTestStart(const testing::TestInfo& info) override { inner_->OnTestStart(info); }
    void OnTestEnd(const testing::TestInfo& info) override { inner_->OnTestEnd(info); }
    void OnTestSuiteEnd(const testing::TestSuite& suite) override { inner_->OnTestSuiteEnd(suite); }
    void OnEnvironmentsTearDownStart(const testing::UnitTest& test) override {
        inner_->OnEnvironmentsTearDownStart(test);
    }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& test) override {
        inner_->OnEnvironmentsTearDownEnd(test);
    }
    void OnTestIterationEnd(const testing::UnitTest& test, int iteration) override {
        inner_->OnTestIterationEnd(test, iteration);
    }
    void OnTestProgramEnd(const testing::UnitTest& test) override {
        inner_->OnTestProgramEnd(test);
    }

private:
    std::unique_ptr<testing::TestEventListener> inner_;
};

// Puts the ColumnPrinter in place of GoogleTest's default printer.
inline void report_columns() {
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new ColumnPrinter(listeners.Release(listeners.default_result_printer())));
}

}  // namespace suite

// Each check is an object-like macro that records where it stands and then names the macro that
// takes its arguments: so the recorded position is that of the check's own name, under g++ and
// clang alike (clang places a location inside a function-like macro at the macro's end).
#define SUITE_CHECK_SITE                                                                     \
    if (const ::suite::CheckSite suite_check_site{std::source_location::current()}; false) { \
    } else

// Ends the case, reporting both values, when `actual` differs from `expected`.
#define SUITE_EQ SUITE_CHECK_SITE ASSERT_EQ

// Ends the case with exactly `message` when `condition` is false.
#define SUITE_CHECK SUITE_CHECK_SITE SUITE_CHECK_AT
#define SUITE_CHECK_AT(condition, message) \
    ASSERT_PRED_FORMAT2(::suite::condition_holds, condition, message)

// Ends the case when `result` holds an error; otherwise declares `name` holding its value.
#define SUITE_TAKE_VALUE SUITE_CHECK_SITE SUITE_TAKE_VALUE_AT
#define SUITE_TAKE_VALUE_AT(name, result, what)              \
    ASSERT_PRED_FORMAT2(::suite::holds_value, result, what); \
    auto name = *std::move(result) /* NOLINT(bugprone-macro-parentheses): a declared name */
