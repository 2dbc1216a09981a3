# Shared build helpers for every folder of the project.

# Warnings are errors on our own code only.
function(velkard_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# velkard_library(<name> [DEPS <targets>...])
# One static library from the folder's *.cpp files (an interface library when there are none),
# public headers beside the sources, included as "<folder>/<file>.hpp" from src/lib.
# tests/*.cpp in the folder become <name>_tests, registered with CTest through GoogleTest.
function(velkard_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    velkard_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src/lib)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tsrcs AND BUILD_TESTING)
    add_executable(${name}_tests ${tsrcs})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    velkard_warnings(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# Precompiled headers. Most of a file's compile time goes to parsing the same standard, Boost.Asio,
# fmt and gtest headers again; each C++ target of the tree parses them once, into its own
# precompiled header, and every file of the target starts from it. velkard_precompile_all() at the
# end of the top-level CMakeLists gives one to every target, including folders added later.
# A file that must see its own macros before any system header sets SKIP_PRECOMPILE_HEADERS.
# ccache does not cache files built with a precompiled header (unless its sloppiness allows
# pch_defines and time_macros), so the default is off when ccache launches the compiler.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(velkard_pch_default OFF)
else()
  set(velkard_pch_default ON)
endif()
option(VELKARD_PCH "Give every C++ target a precompiled header of the common system headers"
       ${velkard_pch_default})

# Unity builds. Besides the headers, each file of a target instantiates and compiles the same
# templates and inline functions (gtest, Asio coroutines, Boost.JSON, fmt) again, and the linker
# throws all but one copy away; compiled in batches of a few files, each copy is compiled once per
# batch. A batch is one translation unit, so names local to a file (anonymous namespaces, statics,
# using-directives) must not collide with those of any other file of the target; see the README.
# A file that cannot share a translation unit sets SKIP_UNITY_BUILD_INCLUSION.
option(VELKARD_UNITY "Compile each target's files in batches (unity build)" ON)
set(VELKARD_UNITY_BATCH_SIZE 8 CACHE STRING "Files per unity batch")
if(VELKARD_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VELKARD_UNITY_BATCH_SIZE})
endif()

# lld links the test programs (large, with debug information) several times faster than the
# default linker. clang-16 is told the path of lld 16 (scripts/install-deps installs lld-16).
find_program(VELKARD_LLD NAMES ld.lld-16 ld.lld)
if(VELKARD_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(--ld-path=${VELKARD_LLD})
endif()

# Headers most files include; each one is parsed by well over a dozen files. The Asio, fmt and gtest
# headers go only to targets that link their library (directly or through other targets): Asio's
# headers refer to functions compiled in the async library.
set(VELKARD_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <exception> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <sstream> <stdexcept> <string> <string_view> <thread>
    <utility> <variant> <vector>)
set(VELKARD_PCH_FMT_HEADERS <fmt/format.h>)
set(VELKARD_PCH_ASYNC_HEADERS
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp> <boost/system/system_error.hpp>)
set(VELKARD_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

# Sets <out> to every target and library name <target> links, directly or through other targets.
function(velkard_linked target out)
  set(todo ${target})
  set(seen)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(TARGET ${t})
      get_target_property(type ${t} TYPE)
      set(libs)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(libs ${t} LINK_LIBRARIES)
      endif()
      get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
      foreach(l ${libs} ${ilibs})
        if(l AND NOT l MATCHES "NOTFOUND$|^\\$<")
          list(APPEND todo ${l})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Every buildsystem target of <dir> and of the folders below it.
function(velkard_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    velkard_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(velkard_precompile_all)
  if(NOT VELKARD_PCH)
    return()
  endif()
  velkard_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    # C++ targets only: the headers are C++ (the tree has no C sources).
    get_target_property(sources ${target} SOURCES)
    set(c_sources ${sources})
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    if(NOT sources OR c_sources)
      continue()
    endif()
    set(headers ${VELKARD_PCH_HEADERS})
    velkard_linked(${target} linked)
    if("fmt::fmt" IN_LIST linked)
      list(APPEND headers ${VELKARD_PCH_FMT_HEADERS})
    endif()
    if("async" IN_LIST linked)
      list(APPEND headers ${VELKARD_PCH_ASYNC_HEADERS})
    endif()
    if("GTest::gtest" IN_LIST linked OR "GTest::gtest_main" IN_LIST linked)
      list(APPEND headers ${VELKARD_PCH_TEST_HEADERS})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()
