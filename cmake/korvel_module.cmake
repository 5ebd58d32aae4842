# korvel_module(<name> [DEPS <targets>...] [PCH <headers>...] [TEST_DEPS <targets>...]
#                [SYSTEM_INCLUDES <dirs>...])
#
# One folder is one library. Sources are picked up from the folder itself (not its
# subfolders): *_test.cpp files form the folder's test binary <name>_tests,
# *_bench.cpp files its benchmark binary <name>_bench, everything else the library.
# A folder whose sources are all headers becomes an INTERFACE library.
function(korvel_module name)
  cmake_parse_arguments(M "" "" "DEPS;PCH;TEST_DEPS;SYSTEM_INCLUDES" ${ARGN})
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_src "")
  set(test_src "")
  set(bench_src "")
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench_src ${f})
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
      target_precompile_headers(${name} PRIVATE ${M_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/runner/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    if(M_SYSTEM_INCLUDES)
      target_include_directories(${name} SYSTEM INTERFACE ${M_SYSTEM_INCLUDES})
    endif()
  endif()

  if(KORVEL_TESTS AND test_src)
    add_executable(${name}_tests ${test_src})
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${M_PCH})
    # Test files of one folder instantiate the same heavy templates (Asio, the
    # coroutine machinery, GoogleTest); compiling them in batches does that once
    # per batch and roughly halves the suite's build time. Anonymous namespaces
    # of a batch's files then live in one unit, hence the warning switch.
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ${KORVEL_UNITY_TESTS}
                                                   UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         PROPERTIES LABELS ${name} TIMEOUT 300)
  endif()

  if(KORVEL_BENCH AND bench_src)
    add_executable(${name}_bench ${bench_src})
    target_link_libraries(${name}_bench PRIVATE ${name} ${M_TEST_DEPS} benchmark::benchmark)
  endif()
endfunction()
