// Fails each kind of the suite's checks once, so that ctest can hold their reports to the
// "file:line:column: Failure" form (see the test's expected output in CMakeLists.txt).
#include <optional>
#include <string>

#include "support/suite_checks.hpp"

namespace {

TEST(SuiteReport, Equality) {
    const std::optional<std::string> dropped;
    SUITE_EQ(dropped, std::optional<std::string>("o1"));
}

// The condition check stands at column 7 on purpose.
// clang-format off
TEST(SuiteReport, Condition) {
      SUITE_CHECK(false, "assertion failed: fixed text");
}
// clang-format on

TEST(SuiteReport, Value) {
    const std::expected<int, service::ServiceError> result =
        std::unexpected(service::ServiceError(service::ServiceError::Kind::NotFound, "gone"));
    SUITE_TAKE_VALUE(value, result, "snapshot");
    static_cast<void>(value);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    suite::report_columns();
    return RUN_ALL_TESTS() == 0 ? 1 : 0;  // every case is meant to fail
}
