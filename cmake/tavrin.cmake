# tavrin_library(<name> SOURCES ... [DEPS ...])
#   One library per directory: target tavrin_<name>, include root at the
#   source top so headers are included as "internal/base/errors.h".
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tavrin_unity_sources(sources tavrin_${name} ${ARG_SOURCES})
  add_library(tavrin_${name} STATIC ${sources})
  target_include_directories(tavrin_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tavrin_${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavrin_tests(<name> SOURCES ... [DEPS ...] [NETNS] [TIMEOUT s] [CPU n] [COST s])
#   A GoogleTest binary tavrin_<name>_test, registered test by test with CTest.
#   NETNS runs every test in a fresh network namespace with loopback up
#   (needed by anything that starts a daemon or binds fixed ports). CPU and
#   COST are as for tavrin_test_load.
function(tavrin_tests name)
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT;CPU;COST" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(load "")
  if(ARG_CPU)
    list(APPEND load RESOURCE_GROUPS "cpu:${ARG_CPU}")
  endif()
  if(ARG_COST)
    list(APPEND load COST ${ARG_COST})
  endif()
  tavrin_unity_sources(sources tavrin_${name}_test ${ARG_SOURCES})
  add_executable(tavrin_${name}_test ${sources})
  set_target_properties(tavrin_${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(tavrin_${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  tavrin_test_paths(tavrin_${name}_test
    TAVRIN_BIN_DIR "${CMAKE_BINARY_DIR}/bin"
    TAVRIN_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
  # Under the sanitizers each test runs through lsan_retry, which runs it
  # again only when the leak checker itself crashed at its exit.
  set(launcher "")
  if(TAVRIN_SANITIZE)
    list(APPEND launcher ${TAVRIN_TESTING_DIR}/lsan_retry)
  endif()
  if(ARG_NETNS)
    list(APPEND launcher ${TAVRIN_TESTING_DIR}/netns_run)
  endif()
  if(launcher)
    set_target_properties(tavrin_${name}_test PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  endif()
  tavrin_uses_modules(tavrin_${name}_test)
  gtest_discover_tests(tavrin_${name}_test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${load})
endfunction()

# tavrin_test_load(<test>... [CPU n] [COST s])
#   Most tests wait on processes and sockets, so `make test` runs several
#   per core. A test that keeps cores busy (a browser, a table of hundreds
#   of processes) says how many with CPU: `make test` gives ctest one "cpu"
#   slot per core, so such tests run beside waiting ones but never more of
#   them than the machine has cores. COST, about its seconds, lets the long
#   ones start first on a machine that has no timings of its own yet.
function(tavrin_test_load)
  cmake_parse_arguments(ARG "" "CPU;COST" "" ${ARGN})
  foreach(t IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(ARG_CPU)
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS "cpu:${ARG_CPU}")
    endif()
    if(ARG_COST)
      set_tests_properties(${t} PROPERTIES COST ${ARG_COST})
    endif()
  endforeach()
endfunction()

# tavrin_unity_sources(<out var> <target> <source>...)
#   The sources to compile for <target>: its C++ units joined into batches
#   of at most TAVRIN_UNITY_BATCH, each a generated file that includes them
#   by their path from the source root, so the headers most units share are
#   parsed and their templates instantiated once a batch instead of once a
#   unit, and the batch reads the same in every checkout (a compiler cache
#   serves them all). Other sources pass through, as does a unit whose
#   TAVRIN_UNITY_ALONE source property is set (it defines an internal name
#   another unit of the target defines too). Off with TAVRIN_UNITY=OFF, e.g.
#   for an editor that wants each unit's own compile line.
set(TAVRIN_UNITY_BATCH 12 CACHE STRING "most units in one unity batch")
function(tavrin_unity_sources out target)
  set(units "")
  set(rest "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} "${abs}")
    get_source_file_property(alone "${abs}" TAVRIN_UNITY_ALONE)
    if(TAVRIN_UNITY AND abs MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\." AND NOT alone)
      list(APPEND units "${rel}")
    else()
      list(APPEND rest "${src}")
    endif()
  endforeach()
  list(LENGTH units n)
  if(n LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  math(EXPR batches "(${n} + ${TAVRIN_UNITY_BATCH} - 1) / ${TAVRIN_UNITY_BATCH}")
  math(EXPR per "(${n} + ${batches} - 1) / ${batches}")
  set(generated "")
  set(i 0)
  set(batch 0)
  set(content "")
  foreach(rel IN LISTS units)
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR i "${i} + 1")
    math(EXPR left "${i} % ${per}")
    if(left EQUAL 0 OR i EQUAL n)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${batch}.cpp)
      # Written only when it changes, so a configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: one batch of ${target}'s units.\n${content}" @ONLY)
      list(APPEND generated ${file})
      set(content "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  set(${out} ${generated} ${rest} PARENT_SCOPE)
endfunction()

# tavrin_test_paths(<target> <NAME> <path> [<NAME> <path>]...)
#   Paths of this checkout and build tree that a test names (a program it
#   starts, a folder it reads), as the macro NAME. The paths live in one
#   generated file per target, not on the compile lines, so that a compile
#   line is the same in every checkout and a compiler cache serves them all.
#   A path may be a generator expression.
function(tavrin_test_paths target)
  set(pairs ${ARGN})
  list(LENGTH pairs n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "tavrin_test_paths(${target}): names and paths come in pairs")
  endif()
  get_target_property(known ${target} TAVRIN_TEST_PATHS)
  if(NOT known)
    set(known "")
    target_compile_options(${target} PRIVATE -includetesting/build_paths.h)
    # A deferred call reads its arguments when it runs: pass them as text.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
      CALL _tavrin_write_test_paths [[${target}]] [[${CMAKE_CURRENT_BINARY_DIR}]])")
  endif()
  while(pairs)
    list(POP_FRONT pairs key value)
    target_compile_definitions(${target} PRIVATE "${key}=tavrin_build_path(\"${key}\")")
    string(APPEND known "    {\"${key}\", R\"tavrin(${value})tavrin\"},\n")
  endwhile()
  set_target_properties(${target} PROPERTIES TAVRIN_TEST_PATHS "${known}")
endfunction()

function(_tavrin_write_test_paths target dir)
  get_target_property(entries ${target} TAVRIN_TEST_PATHS)
  set(file ${dir}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${file} CONTENT "// Generated by tavrin_test_paths: the paths ${target} names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern \"C\" const char* tavrin_build_path(const char* name) {
  static const struct { const char* name; const char* path; } paths[] = {
${entries}  };
  for (const auto& p : paths) {
    if (std::strcmp(p.name, name) == 0) return p.path;
  }
  std::fprintf(stderr, \"no build path named %s\\n\", name);
  std::abort();
}
")
  target_sources(${target} PRIVATE ${file})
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
