function(priceloom_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # g++ 12 at -O3 reports std::string concatenation as overlapping memcpy (GCC bug 105329)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# Headers nearly every file includes, parsed once per build instead of once per file. Two sets:
# priceloom_pch for the libraries and commands, priceloom_test_pch adding GoogleTest for the tests.
# Every user has the same compile flags as the set it reuses (-Winvalid-pch turns a mismatch into
# an error under -Werror).
set(PRICELOOM_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <exception> <filesystem> <fstream> <functional> <limits> <map>
  <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view> <system_error>
  <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h> <date/tz.h>)

# priceloom_pch_set(name [TEST] HEADERS extra-headers... LIBRARIES libraries-of-the-users...)
function(priceloom_pch_set name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST" "" "HEADERS;LIBRARIES")
  if(arg_TEST)
    set(arg_TEST TEST)
  else()
    set(arg_TEST)
  endif()
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// only carries the precompiled headers of ${name}\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  target_precompile_headers(${name} PRIVATE ${PRICELOOM_PCH_HEADERS} ${arg_HEADERS})
  priceloom_pch_flags(${name} ${arg_TEST})
endfunction()

# priceloom_pch_flags(target [TEST]): the flags a set and its users share.
function(priceloom_pch_flags target)
  priceloom_warnings(${target})
  # g++ 12 at -O3 reports false overflows in inlined std::string code once the standard headers
  # come precompiled
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-array-bounds)
  endif()
  # Test code is compiled unoptimized: optimizing it was most of the build. The code under
  # test, in the libraries, keeps the flags it ships with.
  if(ARGV1 STREQUAL "TEST")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# priceloom_compile(target [TEST]): our warnings and the precompiled headers for a target of ours.
function(priceloom_compile target)
  set(pch priceloom_pch)
  if(ARGV1 STREQUAL "TEST")
    set(pch priceloom_test_pch)
  endif()
  priceloom_pch_flags(${target} ${ARGV1})
  if(TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# priceloom_folder(name deps...): src/<name>/*.cpp becomes the static library priceloom_<name>.
function(priceloom_folder name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(deps)
  foreach(dep IN LISTS ARGN)
    if(TARGET priceloom_${dep})
      list(APPEND deps priceloom_${dep})
    else()
      list(APPEND deps ${dep})
    endif()
  endforeach()
  if(sources)
    add_library(priceloom_${name} STATIC ${sources})
    target_include_directories(priceloom_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(priceloom_${name} PUBLIC ${deps})
    target_compile_definitions(priceloom_${name} PUBLIC PRICELOOM_VERSION="${PROJECT_VERSION}")
    priceloom_compile(priceloom_${name})
  else()
    add_library(priceloom_${name} INTERFACE)
    target_include_directories(priceloom_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(priceloom_${name} INTERFACE ${deps})
    target_compile_definitions(priceloom_${name} INTERFACE PRICELOOM_VERSION="${PROJECT_VERSION}")
  endif()
endfunction()

# tests/<name>/*.cpp becomes the test program test_<name>, discovered by ctest.
function(priceloom_folder_tests name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE priceloom_${name} priceloom_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE PRICELOOM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PRICELOOM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  priceloom_compile(test_${name} TEST)
  # compiled in batches: one precompiled-header load and one parse of the test headers per batch
  # instead of per file; batches stay small so a failing file is still easy to find
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "TZ=UTC")
endfunction()
