# One static library per source area (src/zelkra/<area>), built from every .cc beside
# its CMakeLists except the *_test.cc files, which form the area's unit-test binary.
# Adding a source or a test file needs no CMake edit. TEST_SOURCES adds shared test sources
# (a suite that several areas instantiate) to the area's test binary.
# Our own code compiles warning-free: every area library and test binary gets these flags
# (ZELKRA_WARNINGS_AS_ERRORS=OFF keeps the warnings but lets a build go on).
option(ZELKRA_WARNINGS_AS_ERRORS "Treat compiler warnings in our own code as errors" ON)
# Left out: missing-field-initializers (our aggregates give every member a default, so leaving
# trailing members out is meant), and GCC 12's flow-based restrict, stringop-overflow and
# use-after-free warnings, whose false positives on libstdc++ strings and reference-counted
# nodes at -O3 would hide real ones; the AddressSanitizer run checks those faults for real.
set(ZELKRA_WARNING_FLAGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZELKRA_WARNING_FLAGS -Wno-restrict -Wno-stringop-overflow -Wno-use-after-free)
endif()
if(ZELKRA_WARNINGS_AS_ERRORS)
  list(APPEND ZELKRA_WARNING_FLAGS -Werror)
endif()

# Test binaries compile as unity builds, eight test files to a translation unit: the GoogleTest,
# Arrow and storage headers that every test file includes are parsed once per batch instead of
# once per file (about 40% less compiler time for a cold build of the tests; a larger batch
# saves little more and recompiles more files after an edit). The anonymous namespaces of a
# folder's test files then meet, so their helper names must differ: scripts/check_test_names.py
# (run by the test command) reports a name that two test files of one folder define, whichever
# batches they fall in. A helper that a second test file needs moves into a shared test header.
# -DZELKRA_UNITY_TEST_BUILD=OFF compiles each test file on its own (it also shows an include
# that a file lacks but a batch-mate supplied).
option(ZELKRA_UNITY_TEST_BUILD "Compile each test binary as a unity build" ON)
set(ZELKRA_UNITY_TEST_BATCH_SIZE 8 CACHE STRING "Test sources per unity batch")

# Library sources can compile as unity builds too (-DZELKRA_UNITY_LIBRARY_BUILD=ON; the sanitizer
# tree of scripts/sanitize.sh, which is compiled cold more often than it is edited): the
# standard, Arrow and storage headers that a folder's sources share are parsed once per batch.
# Their file-local names (anonymous namespaces, static functions, file-scope types and
# constants) then meet, so they must differ within a folder: scripts/check_unity_names.py (run
# by the test command) reports a clash. Off by default: the ordinary tree is rebuilt after
# edits, where a batch recompiles every file in it.
# Eight sources to a batch by default; cold builds (CI, the sanitizer tree) use sixteen, which
# parses the shared headers half as often (storage/read's tests: 121 → 104 CPU seconds).
option(ZELKRA_UNITY_LIBRARY_BUILD "Compile each area library as a unity build" OFF)
set(ZELKRA_UNITY_LIBRARY_BATCH_SIZE 8 CACHE STRING "Library sources per unity batch")

# Test code compiles at -O1 in optimised builds: a test file's own code (assertion macros, case
# tables, fixtures) gains nothing from -O3, which takes half as much compiler time again; the
# libraries under test keep the build's optimisation level.
set(ZELKRA_TEST_OPTIMIZE_FLAGS $<$<CONFIG:Release>:-O1>)

# Precompiled headers: the standard library, fmt, GoogleTest and gMock headers that every test
# file includes are parsed once for all test binaries instead of once per unity batch. One target
# builds the header (zelkra_pch_tests) and every test binary reuses it, so their compile flags
# must stay the same (GCC refuses a precompiled header made with other flags: -Winvalid-pch).
# The area libraries do without: at -O2 and above, GCC 12 reports false -Warray-bounds findings
# inside libstdc++ for code that includes it through a precompiled header, and our -Werror would
# stop the build. Arrow stays out as well: its headers make the file so large that loading it
# costs more than parsing saves. -DZELKRA_PRECOMPILED_HEADERS=OFF parses every header in every
# batch. ccache caches these compiles only with CCACHE_SLOPPINESS=pch_defines,time_macros (set
# by scripts/build.sh and scripts/sanitize.sh).
option(ZELKRA_PRECOMPILED_HEADERS "Precompile the common headers of the test binaries" ON)

# Defines the target that builds the test binaries' precompiled header; call once, after
# GoogleTest is found and before the first zelkra_area.
function(zelkra_precompiled_headers)
  if(NOT ZELKRA_PRECOMPILED_HEADERS OR NOT ZELKRA_BUILD_TESTS)
    return()
  endif()
  # An executable, so that it compiles position-independent the way the test binaries do.
  add_executable(zelkra_pch_tests "${PROJECT_SOURCE_DIR}/cmake/pch/pch_anchor.cc")
  target_link_libraries(zelkra_pch_tests PRIVATE fmt::fmt GTest::gtest GTest::gmock
                                                 GTest::gtest_main)
  target_compile_options(zelkra_pch_tests PRIVATE ${ZELKRA_WARNING_FLAGS} -UNDEBUG
                                                  ${ZELKRA_TEST_OPTIMIZE_FLAGS})
  target_precompile_headers(
    zelkra_pch_tests PRIVATE
    <algorithm> <array> <cstdint> <cstring> <functional> <map> <memory> <mutex> <optional> <set>
    <span> <string> <string_view> <unordered_map> <utility> <variant> <vector> <fmt/format.h>
    <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# ZELKRA_TEST_BINARIES names the test binaries a tree builds (a list of targets, separated by
# ";" or ","; empty: every one). The others are left out, with their tests, and so is every
# library that nothing built needs: CI's ordinary tree builds only the tests that must run
# unsanitized (ZELKRA_UNSANITIZED_TESTS_ONLY in scripts/test.sh), the sanitizer tree the rest.
# The binaries left out are listed in the tree's unbuilt_tests.txt, which
# scripts/check_test_split.py reads to prove that another tree builds them.
set(ZELKRA_TEST_BINARIES "" CACHE STRING "Test binaries to build (empty: every one)")

# ZELKRA_TEST_LAUNCHER names a program that ctest starts each GoogleTest case through (and the
# listing of a binary's cases), with the binary and its arguments after it: scripts/sanitize.sh
# sets scripts/run_test_case.sh, which reports the cases that already passed in one process per
# binary (scripts/run_test_groups.py) instead of starting the binary once for each of them.
set(ZELKRA_TEST_LAUNCHER "" CACHE STRING "Program each C++ test case runs through (empty: none)")
string(REPLACE "," ";" ZELKRA_TEST_BINARY_LIST "${ZELKRA_TEST_BINARIES}")

# Sets `out` to whether this tree builds the test binary `target` (see ZELKRA_TEST_BINARIES).
function(zelkra_test_wanted target out)
  if(NOT ZELKRA_TEST_BINARY_LIST OR target IN_LIST ZELKRA_TEST_BINARY_LIST)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set_property(GLOBAL APPEND PROPERTY ZELKRA_UNBUILT_TESTS ${target})
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Writes the tree's unbuilt_tests.txt; called once, after every test binary is defined.
function(zelkra_write_unbuilt_tests)
  get_property(_unbuilt GLOBAL PROPERTY ZELKRA_UNBUILT_TESTS)
  list(JOIN _unbuilt "\n" _lines)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/unbuilt_tests.txt" CONTENT "${_lines}\n")
endfunction()

function(zelkra_area name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_SOURCES" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(_sources "")
  set(_tests "")
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cc$")
      list(APPEND _tests "${_f}")
    else()
      list(APPEND _sources "${_f}")
    endif()
  endforeach()
  set(_target zelkra_${name})
  if(_sources)
    add_library(${_target} STATIC ${_sources})
    target_include_directories(${_target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS})
    target_compile_options(${_target} PRIVATE ${ZELKRA_WARNING_FLAGS})
    set_target_properties(${_target} PROPERTIES UNITY_BUILD ${ZELKRA_UNITY_LIBRARY_BUILD}
                                                UNITY_BUILD_BATCH_SIZE
                                                ${ZELKRA_UNITY_LIBRARY_BATCH_SIZE})
    # In a batch each source is an included file, and GCC then reports a class of a source
    # whose member has a type of that source's anonymous namespace; alone it is the main file.
    if(ZELKRA_UNITY_LIBRARY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${_target} PRIVATE -Wno-subobject-linkage)
    endif()
    if(ZELKRA_TEST_BINARY_LIST)
      set_target_properties(${_target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS})
  endif()
  set(_wanted FALSE)
  if(ZELKRA_BUILD_TESTS AND _tests)
    zelkra_test_wanted(${_target}_tests _wanted)
  endif()
  if(_wanted)
    add_executable(${_target}_tests ${_tests} ${ARG_TEST_SOURCES})
    target_link_libraries(${_target}_tests PRIVATE ${_target} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # Tests check with assertions on, whatever the build type.
    target_compile_options(${_target}_tests PRIVATE ${ZELKRA_WARNING_FLAGS} -UNDEBUG
                                                     ${ZELKRA_TEST_OPTIMIZE_FLAGS})
    if(TARGET zelkra_pch_tests)
      target_precompile_headers(${_target}_tests REUSE_FROM zelkra_pch_tests)
    endif()
    set_target_properties(${_target}_tests PROPERTIES UNITY_BUILD ${ZELKRA_UNITY_TEST_BUILD}
                                                      UNITY_BUILD_BATCH_SIZE ${ZELKRA_UNITY_TEST_BATCH_SIZE})
    if(ZELKRA_TEST_LAUNCHER)
      set_target_properties(${_target}_tests PROPERTIES CROSSCOMPILING_EMULATOR
                                                        "${ZELKRA_TEST_LAUNCHER}")
    endif()
    gtest_discover_tests(${_target}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
    # After the discovered list: the long tests' costs (they start first in a fresh tree).
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                 "${PROJECT_SOURCE_DIR}/cmake/test_costs.cmake")
  endif()
endfunction()
