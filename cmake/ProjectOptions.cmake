# Build options and the warning set for this project's own targets.

option(SERVICE_BUILD_TESTS "Build the test executables" ${PROJECT_IS_TOP_LEVEL})
option(SERVICE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${PROJECT_IS_TOP_LEVEL})

# Linked PRIVATE into every target of ours, so a consumer never inherits these flags.
add_library(service_warnings INTERFACE)
target_compile_options(
  service_warnings
  INTERFACE -Wall
            -Wextra
            -Wpedantic
            -Wconversion
            -Wsign-conversion
            -Wshadow
            # g++ 12 also warns on designated initializers that leave members to their
            # defaults, which is how records here are meant to be written.
            -Wno-missing-field-initializers
            # g++ 12 reports std::optional members of inlined aggregates as maybe
            # uninitialized once it optimises; those reports are false.
            $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-maybe-uninitialized>
            $<$<BOOL:${SERVICE_WARNINGS_AS_ERRORS}>:-Werror>)

# Reports name files relative to the repository root, whatever the build machine's path.
add_library(service_relative_paths INTERFACE)
target_compile_options(service_relative_paths INTERFACE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

# A sanitizer build instruments everything it compiles, tests included: "address,undefined" or
# "thread". Executables that replace the global operator new are left out of such builds.
set(SERVICE_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
if(SERVICE_SANITIZE)
  add_compile_options(-fsanitize=${SERVICE_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SERVICE_SANITIZE})
endif()

# A fuzzing build (clang): everything gets coverage instrumentation for libFuzzer, and only the
# fuzz targets are built.
option(SERVICE_FUZZ "Build the libFuzzer targets instead of the tests" OFF)
if(SERVICE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A coverage build instruments everything with gcov; the coverage_report target then summarises
# the library's lines and branches with gcovr and writes an HTML report under the build tree.
option(SERVICE_COVERAGE "Build with gcov instrumentation and add the coverage_report target" OFF)
if(SERVICE_COVERAGE)
  add_compile_options(--coverage)
  add_link_options(--coverage)
  find_program(GCOVR gcovr REQUIRED)
  set(coverage_html ${PROJECT_BINARY_DIR}/coverage/index.html)
  add_custom_target(
    coverage_report
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/coverage
    COMMAND ${GCOVR} --root ${PROJECT_SOURCE_DIR} --filter ${PROJECT_SOURCE_DIR}/crates/service/src/
            --exclude-throw-branches --exclude-unreachable-branches --print-summary --txt -
            --html-details ${coverage_html} ${PROJECT_BINARY_DIR}
    COMMAND ${CMAKE_COMMAND} -E echo "HTML report: ${coverage_html}"
    VERBATIM)
endif()
