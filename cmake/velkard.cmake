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

# Unity builds. Each file of a target parses the same headers and instantiates and compiles the same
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

# Test programs compile without optimisation. They check the libraries, which keep the build
# type's flags; the tests' own files (gtest's macros, fixtures and helpers) are most of what the tree
# compiles, and at -O2 the optimiser took two thirds of their compile time for code that spends
# its run waiting on processes, sockets and timers. -DVELKARD_OPTIMISE_TESTS=ON builds them as
# the libraries are built.
option(VELKARD_OPTIMISE_TESTS "Compile test programs with the build type's optimisation" OFF)

# lld links the test programs (large, with debug information) several times faster than the
# default linker. clang-16 is told the path of lld 16 (scripts/install-deps installs lld-16).
find_program(VELKARD_LLD NAMES ld.lld-16 ld.lld)
if(VELKARD_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(--ld-path=${VELKARD_LLD})
endif()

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

# Gives every test program (a program that links GoogleTest itself) its optimisation level; called
# once, at the end of the top-level CMakeLists, so that it reaches every folder.
function(velkard_finish_tests)
  if(VELKARD_OPTIMISE_TESTS)
    return()
  endif()
  velkard_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::")
      # Later on the command line than the build type's flags, so it wins.
      target_compile_options(${target} PRIVATE -O0)
    endif()
  endforeach()
endfunction()
