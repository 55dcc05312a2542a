# Build options and the warning set for this project's own targets.

include(CMakeDependentOption)

# BUILD_TESTING is the usual switch; SERVICE_BUILD_TESTS the finer one. A project that adds this
# one as a subproject never gets its tests.
option(BUILD_TESTING "Build the tests" ON)
cmake_dependent_option(SERVICE_BUILD_TESTS "Build the tests, benchmarks and fuzz replays" ON
                       "BUILD_TESTING;PROJECT_IS_TOP_LEVEL" OFF)
# Warnings as errors belong to the presets and CI: a packager's newer compiler may warn anew.
option(SERVICE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
option(SERVICE_INSTALL "Add the library's install rules" ${PROJECT_IS_TOP_LEVEL})

# Linked PRIVATE into every target of ours, so a consumer never inherits these flags.
add_library(service_internal_warnings INTERFACE)
target_compile_options(
  service_internal_warnings
  INTERFACE -Wall
            -Wextra
            -Wpedantic
            -Wconversion
            -Wsign-conversion
            -Wshadow
            # g++ 12 reports std::optional members of inlined aggregates as maybe
            # uninitialized once it optimises; those reports are false.
            $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-maybe-uninitialized>
            # g++ 12 at -O3 reports a false overlap inside libstdc++'s string and vector code
            # (GCC bug 105329), fixed in g++ 13.
            $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
            $<$<BOOL:${SERVICE_WARNINGS_AS_ERRORS}>:-Werror>)

# Reports name files relative to the repository root, whatever the build machine's path.
add_library(service_internal_relative_paths INTERFACE)
target_compile_options(service_internal_relative_paths
                       INTERFACE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

# What every library of ours is: position-independent, so that the static archive can go into a
# consumer's shared library; exporting only what SERVICE_EXPORT marks, and of that only our own
# namespace (not the standard library's template instances), when shared; versioned by the
# project's minor version, which is what the installed package promises to keep compatible; and
# installed with a postfix in Debug, so that Debug and Release can share a prefix.
function(service_library_defaults target)
  set_target_properties(
    ${target}
    PROPERTIES POSITION_INDEPENDENT_CODE ON
               CXX_VISIBILITY_PRESET hidden
               VISIBILITY_INLINES_HIDDEN ON
               VERSION ${PROJECT_VERSION}
               SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
               DEBUG_POSTFIX d)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # The store's library finds the core beside it, wherever the prefix has moved.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    target_link_options(${target} PRIVATE
                        "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  endif()
  target_compile_features(${target} PUBLIC cxx_std_23)
  # Build-only: a consumer inherits neither the warnings nor the path mapping.
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:service_internal_warnings>
                                          $<BUILD_INTERFACE:service_internal_relative_paths>)
endfunction()

# A sanitizer build instruments everything it compiles, tests included: "address,undefined" or
# "thread". Executables that replace the global operator new are left out of such builds.
set(SERVICE_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
if(SERVICE_SANITIZE)
  add_compile_options(-fsanitize=${SERVICE_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SERVICE_SANITIZE})
  # libstdc++ then tells AddressSanitizer which part of a vector's buffer holds elements, so that
  # a read past the last element but within the capacity is reported too. Every C++ object must
  # agree on it, so the sanitizer presets build GoogleTest from its sources.
  if(SERVICE_SANITIZE MATCHES "address")
    add_compile_definitions(_GLIBCXX_SANITIZE_VECTOR=1)
  endif()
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

# Lets a program of this project (a test, a fuzzer, a benchmark) call the PostgreSQL store's
# internal wire formats: a static store has them inside, a shared one hides them, so there the
# program gets its own copy of their objects.
function(service_use_postgres_internals target)
  if(BUILD_SHARED_LIBS)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:service_postgres_wire>)
  endif()
endfunction()
