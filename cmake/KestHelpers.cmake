# kest_module(name SOURCES a.cpp b.cpp DEPS kest_core ... [LIBS third-party targets])
# One static library per engine module, sources listed by name.
function(kest_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(kest_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kest_${name} PUBLIC "${KEST_ENGINE_SRC}")
  target_link_libraries(kest_${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS} PRIVATE kest_warnings)
  set_property(GLOBAL APPEND PROPERTY KEST_MODULES kest_${name})
  kest_use_pch(kest_${name})
endfunction()

# kest_add_test(module SOURCES x_test.cpp ... [DEPS extra targets]
#               [UNITY_GROUPS "a_test.cpp b_test.cpp" "c_test.cpp d_test.cpp" ...])
# One GoogleTest binary per module keeps link times down.
#
# UNITY_GROUPS: each quoted list of sources is compiled as one translation
# unit (KEST_UNITY_TESTS). A test source spends most of its compile time on
# the same headers and on instantiating the same templates (GoogleTest, the
# engine's containers, Boost.JSON) as its neighbours; under the sanitizers a
# group of six compiles in about 60% of the CPU time of its files one by one.
# Sources of one group must not clash in their file-local names (two helpers
# `parse` in anonymous namespaces, a local `testing` namespace that hides
# ::testing): the groups are chosen so, and a source in no group (a new one,
# by default) compiles alone.
function(kest_add_test module)
  if(NOT KEST_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;UNITY_GROUPS" ${ARGN})
  add_executable(${module}_tests ${ARG_SOURCES})
  target_link_libraries(${module}_tests PRIVATE kest_${module} ${ARG_DEPS} kest_testing
                        GTest::gtest_main)
  # Not kest_warnings: GoogleTest's parameterized-test macros trip -Wshadow.
  target_compile_options(${module}_tests PRIVATE -Wall -Wextra ${KEST_CONVERSION_WARNINGS}
                         $<$<BOOL:${KEST_WERROR}>:-Werror>)
  kest_use_pch(${module}_tests TESTS)
  if(KEST_UNITY_TESTS AND ARG_UNITY_GROUPS)
    set_target_properties(${module}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
                          UNITY_BUILD_RELOCATABLE ON)
    set(listed "")
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(source "${source}" ABSOLUTE)
      list(APPEND listed "${source}")
    endforeach()
    set(index 0)
    foreach(group IN LISTS ARG_UNITY_GROUPS)
      string(REGEX REPLACE "[ \t\n]+" ";" group_sources "${group}")
      foreach(source IN LISTS group_sources)
        get_filename_component(path "${source}" ABSOLUTE)
        if(NOT path IN_LIST listed)
          message(FATAL_ERROR "${module}_tests: unity group source ${source} is not in SOURCES")
        endif()
      endforeach()
      set_source_files_properties(${group_sources} TARGET_DIRECTORY ${module}_tests
                                  PROPERTIES UNITY_GROUP "${module}_${index}")
      math(EXPR index "${index} + 1")
    endforeach()
  endif()
  gtest_discover_tests(${module}_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KEST_TEST_TMPDIR=${CMAKE_BINARY_DIR}/test_tmp")
endfunction()

# kest_use_pch(target [TESTS]): compiles `target` with the precompiled library
# headers (engine/CMakeLists.txt) when KEST_PCH is on; TESTS for targets built
# with the tests' warning flags. The engine's targets otherwise differ only in
# -ffp-contract, which a GCC precompiled header does not depend on.
function(kest_use_pch target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  set(pch kest_pch)
  if(ARG_TESTS)
    set(pch kest_pch_tests)
  endif()
  if(KEST_PCH AND TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# kest_program(name SOURCES a.cpp ... LIBS targets ...): a program the tests
# do not run (an engine micro-benchmark, the seed corpus writer). Its sources
# compile with every build, so that an engine change cannot break it unseen;
# with KEST_LINK_PROGRAMS off it is linked only when built by name
# (`cmake --build build/test --target open_bench`): each links the engine
# whole, and linked they took a quarter of the test build's disk.
function(kest_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  target_link_libraries(${name}_objects PUBLIC ${ARG_LIBS} PRIVATE kest_warnings)
  if(KEST_LINK_PROGRAMS)
    add_executable(${name})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL)
  endif()
  target_link_libraries(${name} PRIVATE ${name}_objects)
endfunction()
