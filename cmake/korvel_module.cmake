# korvel_module(<name> [PCH] [DEPS <targets>...] [TEST_DEPS <targets>...]
#                [SYSTEM_INCLUDES <dirs>...] [LINUX_TESTS <files>...])
#
# One folder is one library. Sources are picked up from the folder itself (not its
# subfolders): *_test.cpp files form the folder's test binary <name>_tests,
# *_bench.cpp files its benchmark binary <name>_bench, everything else the
# library except *_fuzz.cpp: libFuzzer targets, which the folder's own list file
# builds (KORVEL_FUZZ) with the code they fuzz compiled in.
# A folder whose sources are all headers becomes an INTERFACE library.
# LINUX_TESTS names the folder's test files that the Windows build leaves out of
# its test binary: files whose every test drives a Linux program or facility
# (a Unix socket, fork, the fake cloud); the caller says why beside the list.
# PCH compiles the library against the shared precompiled header below; every test
# binary uses the shared test header.

# Precompiling the same Asio and GoogleTest headers once per target cost more than
# a tenth of a clean build, so all libraries share one precompiled header and all
# test binaries another. Both are built with the flags every target gets (the
# global options plus fmt's and GoogleTest's usage requirements), which is what
# lets the others reuse them.
#
# Both headers also declare nlohmann::json's parser and serializer extern
# (util/pch/json_instances.h). korvel_pch compiles those, and Asio's own sources
# (Asio is built in its separate-compilation mode, see CMakeLists.txt); every
# target built against either header links it.
set(KORVEL_PCH_HEADERS <string> <vector> <optional> <variant> <fmt/format.h> <boost/asio.hpp>
                       ${PROJECT_SOURCE_DIR}/runner/src/util/pch/json_instances.h)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/korvel_pch_stub.cpp CONTENT "")
add_library(korvel_pch STATIC ${PROJECT_SOURCE_DIR}/runner/src/util/pch/json_instances.cpp
                              ${PROJECT_SOURCE_DIR}/runner/src/util/pch/asio_library.cpp)
# Asio's sources are compiled on their own, not after the header that already
# includes Asio.
set_source_files_properties(${PROJECT_SOURCE_DIR}/runner/src/util/pch/asio_library.cpp
                            PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
target_include_directories(korvel_pch PRIVATE ${PROJECT_SOURCE_DIR}/runner/src)
target_link_libraries(korvel_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
target_precompile_headers(korvel_pch PRIVATE ${KORVEL_PCH_HEADERS})
if(KORVEL_TESTS)
  add_library(korvel_test_pch STATIC ${CMAKE_BINARY_DIR}/korvel_pch_stub.cpp)
  target_link_libraries(korvel_test_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(korvel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                                                    ${KORVEL_PCH_HEADERS})
  target_compile_options(korvel_test_pch PRIVATE ${KORVEL_TEST_COMPILE_OPTIONS})
  # The entry of every test binary: GoogleTest's, after git has been given a
  # configuration of the tests' own (see the file).
  add_library(korvel_test_main STATIC ${PROJECT_SOURCE_DIR}/testing/main/test_main.cpp)
  # Its folder and variables come from the tests' own support library
  # (testing/support, made later; CMake resolves the name when it generates).
  target_link_libraries(korvel_test_main PRIVATE GTest::gtest GTest::gmock korvel_testing)
  target_compile_options(korvel_test_main PRIVATE ${KORVEL_TEST_COMPILE_OPTIONS})
endif()

# The benchmarks are not part of `all`: nothing the tests run needs them, so
# scripts/test builds them last, beside the last tests, where the cores would
# otherwise wait. `korvel_benchmarks` builds them all (nothing when
# KORVEL_BENCH is off).
add_custom_target(korvel_benchmarks)

function(korvel_module name)
  cmake_parse_arguments(M "PCH" "TEST_RESOURCE_LOCK" "DEPS;TEST_DEPS;SYSTEM_INCLUDES;LINUX_TESTS" ${ARGN})
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_src "")
  set(test_src "")
  set(bench_src "")
  # The operating system's half of a platform header: *_posix.cpp on Linux,
  # *_win.cpp on Windows; and the tests of one half alone (*_posix_test.cpp,
  # *_win_test.cpp).
  if(WIN32)
    list(FILTER all_cpp EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER all_cpp EXCLUDE REGEX "_win(_test)?\\.cpp$")
  endif()
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench_src ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()

  if(lib_src)
    add_library(${name} STATIC ${lib_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/runner/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
    if(M_SYSTEM_INCLUDES)
      target_include_directories(${name} SYSTEM PUBLIC ${M_SYSTEM_INCLUDES})
    endif()
    if(M_PCH)
      target_precompile_headers(${name} REUSE_FROM korvel_pch)
      target_link_libraries(${name} PUBLIC korvel_pch)
    endif()
    # A folder's sources instantiate the same heavy templates (Asio, the coroutine
    # machinery, nlohmann::json); compiling them in batches does that once per
    # batch, and by default a folder is one batch (KORVEL_UNITY_BATCH), which cut
    # a clean build by about a tenth against batches of 8. File-local helpers,
    # aliases and using-declarations must therefore be unique in their folder.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${KORVEL_UNITY} UNITY_BUILD_BATCH_SIZE ${KORVEL_UNITY_BATCH})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/runner/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    if(M_SYSTEM_INCLUDES)
      target_include_directories(${name} SYSTEM INTERFACE ${M_SYSTEM_INCLUDES})
    endif()
  endif()

  # The Windows build runs the test binaries whose tests need no Linux program
  # or facility (KORVEL_WINDOWS_TESTS); the others are not built there.
  if(WIN32 AND NOT name IN_LIST KORVEL_WINDOWS_TESTS)
    set(test_src "")
    set(bench_src "")
  elseif(WIN32)
    foreach(f IN LISTS M_LINUX_TESTS)
      list(REMOVE_ITEM test_src ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
    # The fake agents are Linux programs: not in the Windows build (the fake
    # cloud is a library, served inside the test binary).
    list(FILTER M_TEST_DEPS EXCLUDE REGEX "^korvel_fake_agents")
  endif()
  if(KORVEL_TESTS AND test_src)
    add_executable(${name}_tests ${test_src})
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock korvel_test_main)
    target_precompile_headers(${name}_tests REUSE_FROM korvel_test_pch)
    target_link_libraries(${name}_tests PRIVATE korvel_pch)
    # Test files of one folder instantiate the same heavy templates (Asio, the
    # coroutine machinery, GoogleTest); compiling them in batches does that once
    # per batch.
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ${KORVEL_UNITY}
                                                   UNITY_BUILD_BATCH_SIZE ${KORVEL_UNITY_BATCH})
    target_compile_options(${name}_tests PRIVATE ${KORVEL_TEST_COMPILE_OPTIONS})
    if(KORVEL_SANITIZE)
      # A sanitizer runtime costs a large share of a second of CPU to start and
      # stop, so these builds run a binary's tests in a few processes instead
      # of one per test. With one entry per binary the run could not be shorter
      # than its longest binary, however many cores are idle beside it; so a
      # binary is split into shards by GoogleTest's own sharding (every test
      # runs in exactly one shard): one per 20 tests, at most eight. ctest
      # starts the highest COST first, so the binaries with the most tests go
      # first and the small ones fill in at the end. The counts are read when
      # CMake runs and only weigh the split: a test added since still runs.
      set(test_count 0)
      foreach(f IN LISTS test_src)
        file(STRINGS ${f} test_lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
        list(LENGTH test_lines n)
        math(EXPR test_count "${test_count} + ${n}")
      endforeach()
      math(EXPR shards "(${test_count} + 19) / 20")
      if(shards GREATER 8)
        set(shards 8)
      elseif(shards LESS 1)
        set(shards 1)
      endif()
      math(EXPR last_shard "${shards} - 1")
      foreach(shard RANGE ${last_shard})
        set(test_name ${name}_tests)
        if(shards GREATER 1)
          set(test_name ${name}_tests.shard${shard})
        endif()
        add_test(NAME ${test_name} COMMAND ${name}_tests WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        set_tests_properties(${test_name} PROPERTIES LABELS ${name} TIMEOUT 1200 COST ${test_count}
                             ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    else()
      # Under wine a binary's first start also starts wine's own services,
      # which can take longer than the listing's usual five seconds.
      # TEST_RESOURCE_LOCK: tests that must run one at a time (one virtual
      # display) are queued by CTest, so their time limit counts from their own
      # start, not from the start of a wait for the others.
      # A Windows test's programs start under wine, at a quarter of a second
      # each on a quiet machine and seconds each under load (a workspace test
      # starts git a few hundred times): its limit is the longer.
      set(test_timeout 300)
      if(WIN32)
        set(test_timeout 900)
      endif()
      set(test_properties LABELS ${name} TIMEOUT ${test_timeout})
      if(M_TEST_RESOURCE_LOCK)
        list(APPEND test_properties RESOURCE_LOCK ${M_TEST_RESOURCE_LOCK})
      endif()
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                           DISCOVERY_TIMEOUT 120
                           PROPERTIES ${test_properties})
    endif()
  endif()

  if(KORVEL_BENCH AND bench_src)
    add_executable(${name}_bench EXCLUDE_FROM_ALL ${bench_src})
    target_link_libraries(${name}_bench PRIVATE ${name} ${M_TEST_DEPS} benchmark::benchmark)
    add_dependencies(korvel_benchmarks ${name}_bench)
  endif()
endfunction()
