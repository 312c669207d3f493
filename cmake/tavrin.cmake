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
  tavrin_uses_modules(tavrin_${name}_test)
  gtest_discover_tests(tavrin_${name}_test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# tavrin_lean_library(<name> SHARED <imported target> STATIC <archive>... [SYSTEM <lib>...])
#   A library that executables link from its static archives, so that a
#   program does not load and relocate it at every start, while shared
#   modules (which cannot take non-PIC archives) link the shared one.
function(tavrin_lean_library name)
  cmake_parse_arguments(ARG "" "SHARED" "STATIC;SYSTEM" ${ARGN})
  set(is_exe "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
  add_library(${name} INTERFACE)
  get_target_property(includes ${ARG_SHARED} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${name} SYSTEM INTERFACE ${includes})
  endif()
  foreach(archive IN LISTS ARG_STATIC)
    find_library(${name}_${archive} NAMES ${archive} REQUIRED)
    target_link_libraries(${name} INTERFACE "$<${is_exe}:${${name}_${archive}}>")
  endforeach()
  foreach(lib IN LISTS ARG_SYSTEM)
    target_link_libraries(${name} INTERFACE "$<${is_exe}:${lib}>")
  endforeach()
  target_link_libraries(${name} INTERFACE "$<$<NOT:${is_exe}>:${ARG_SHARED}>")
endfunction()

# tavrin_lean_program(<target>)
#   A program started often (one per request or per session): the C++
#   runtime goes into the executable, so no libstdc++ is loaded at start.
#   Sanitizer builds keep the shared runtime the sanitizers expect.
function(tavrin_lean_program target)
  tavrin_uses_modules(${target})
  if(NOT TAVRIN_SANITIZE)
    # Packed relative relocations: the loader reads a few hundred bytes
    # instead of ~150 KB of relocation records at each start.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
      -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

# Modules (see internal/base/module.h): shared objects loaded on first use
# from the directory of the running program. The build tag keeps a module
# from another build (version, build type, sanitizers) from being loaded.
set(TAVRIN_MODULE_BUILD "${PROJECT_VERSION}/${CMAKE_BUILD_TYPE}/sanitize=${TAVRIN_SANITIZE}")
add_custom_target(tavrin_modules)

# tavrin_module(<target> FILE <file name> ENTRY <symbol> SOURCES ... [DEPS ...])
#   Built into bin/ beside the programs; test and benchmark programs run
#   from tests/ and bench/ and get a copy there. Only ENTRY is exported; the
#   module's own copies of our code stay private to it.
function(tavrin_module target)
  cmake_parse_arguments(ARG "" "FILE;ENTRY" "SOURCES;DEPS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_definitions(${target} PRIVATE TAVRIN_MODULE_BUILD="${TAVRIN_MODULE_BUILD}")
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${map} "{\n  global: ${ARG_ENTRY};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  string(REGEX REPLACE "\\.so$" "" output ${ARG_FILE})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${output} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  foreach(dir IN ITEMS tests bench)
    if((dir STREQUAL "tests" AND TAVRIN_TESTS) OR (dir STREQUAL "bench" AND TAVRIN_BENCH))
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${dir}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}>
                ${CMAKE_BINARY_DIR}/${dir}/)
    endif()
  endforeach()
  add_dependencies(tavrin_modules ${target})
endfunction()

# tavrin_uses_modules(<target>...)
#   Programs that may load a module at run time: building one builds them.
function(tavrin_uses_modules)
  foreach(t IN LISTS ARGN)
    add_dependencies(${t} tavrin_modules)
  endforeach()
endfunction()
