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

# kest_add_test(module SOURCES x_test.cpp ... [DEPS extra targets])
# One GoogleTest binary per module keeps link times down.
function(kest_add_test module)
  if(NOT KEST_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${module}_tests ${ARG_SOURCES})
  target_link_libraries(${module}_tests PRIVATE kest_${module} ${ARG_DEPS} kest_testing
                        GTest::gtest_main)
  # Not kest_warnings: GoogleTest's parameterized-test macros trip -Wshadow.
  target_compile_options(${module}_tests PRIVATE -Wall -Wextra ${KEST_CONVERSION_WARNINGS}
                         $<$<BOOL:${KEST_WERROR}>:-Werror>)
  kest_use_pch(${module}_tests TESTS)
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
