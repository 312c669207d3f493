# tavrin_library(<name> SOURCES ... [DEPS ...])
#   One library per directory: target tavrin_<name>, include root at the
#   source top so headers are included as "internal/base/errors.h".
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tavrin_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavrin_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tavrin_${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavrin_tests(<name> SOURCES ... [DEPS ...] [NETNS])
#   A GoogleTest binary tavrin_<name>_test, registered test by test with CTest.
#   NETNS runs every test in a fresh network namespace with loopback up
#   (needed by anything that starts a daemon or binds fixed ports).
function(tavrin_tests name)
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(tavrin_${name}_test ${ARG_SOURCES})
  set_target_properties(tavrin_${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(tavrin_${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(tavrin_${name}_test PRIVATE
    TAVRIN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    TAVRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ARG_NETNS)
    set_target_properties(tavrin_${name}_test PROPERTIES
      CROSSCOMPILING_EMULATOR ${TAVRIN_TESTING_DIR}/netns_run)
  endif()
  gtest_discover_tests(tavrin_${name}_test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
