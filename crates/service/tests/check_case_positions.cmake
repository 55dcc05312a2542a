# Checks that every row of the suite's case table names the true position of its case's name
# (the function that defines the case): `.line`, and the columns from `.first_column` up to
# one before `.end_column`.
# Usage: cmake -DSOURCE=merge_pipeline_tests.cpp -P check_case_positions.cmake
file(READ "${SOURCE}" text)
string(REGEX MATCHALL
       "\\.name = \"[a-z_]+\",[^}]*\\.line = [0-9]+,[^}]*\\.first_column = [0-9]+,[^}]*\\.end_column = [0-9]+"
       rows "${text}")
list(LENGTH rows row_count)
if(row_count EQUAL 0)
  message(FATAL_ERROR "no case table rows found in ${SOURCE}")
endif()
foreach(row IN LISTS rows)
  string(REGEX MATCH "\\.name = \"([a-z_]+)\"" _ "${row}")
  set(name "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\\.line = ([0-9]+)" _ "${row}")
  set(line "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\\.first_column = ([0-9]+)" _ "${row}")
  set(first "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\\.end_column = ([0-9]+)" _ "${row}")
  set(end "${CMAKE_MATCH_1}")

  string(FIND "${text}" "\nfn ${name}()" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: no definition found")
  endif()
  math(EXPR at "${at} + 4")  # past the newline and "fn "
  string(SUBSTRING "${text}" 0 ${at} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines found_line)
  math(EXPR found_line "${found_line} + 1")
  string(FIND "${before}" "\n" line_start REVERSE)
  math(EXPR found_first "${at} - ${line_start}")
  string(LENGTH "${name}" length)
  math(EXPR found_end "${found_first} + ${length}")
  if(NOT "${found_line}:${found_first}-${found_end}" STREQUAL "${line}:${first}-${end}")
    message(FATAL_ERROR "${name}: the table says ${line}:${first}-${end}, "
                        "the name stands at ${found_line}:${found_first}-${found_end}")
  endif()
  message(STATUS "${name} stands at ${line}:${first}-${end}")
endforeach()
