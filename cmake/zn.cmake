# zn_precompiled_headers(): the headers nearly every source includes (Asio, nlohmann, fmt and the
# standard library), compiled once per build tree and reused by every library and test program. Most
# of a source's compile time here went into parsing them again.
function(zn_precompiled_headers)
  set(common
    <algorithm> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <thread> <utility> <variant> <vector>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
    <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp> <asio/io_context.hpp>
    <asio/post.hpp> <asio/steady_timer.hpp> <asio/strand.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
    <asio/use_future.hpp>
    <nlohmann/json.hpp> <fmt/format.h>)
  # The anchor source only gives each target something to compile its header with.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/zn_pch_anchor.cpp CONTENT "// precompiled headers only\n")
  add_library(zn_pch OBJECT ${CMAKE_BINARY_DIR}/zn_pch_anchor.cpp)
  target_link_libraries(zn_pch PRIVATE zn_asio ${ZN_FMT} nlohmann_json::nlohmann_json)
  target_precompile_headers(zn_pch PRIVATE ${common})
  if(ZN_TESTS)
    add_library(zn_test_pch OBJECT ${CMAKE_BINARY_DIR}/zn_pch_anchor.cpp)
    target_link_libraries(zn_test_pch PRIVATE zn_asio ${ZN_FMT} nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(zn_test_pch PRIVATE ${common} <gtest/gtest.h>)
  endif()
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    # Without a time stamp inside, a header compiled again from the same text is the same file, so the
    # compiler cache can hit on the sources that use it.
    foreach(t zn_pch zn_test_pch)
      if(TARGET ${t})
        target_compile_options(${t} PRIVATE -Xclang -fno-pch-timestamp)
      endif()
    endforeach()
  endif()
endfunction()

# zn_library(name [DEPS ...]): a static library from every .cpp of the calling folder (not recursive),
# with the common packages linked. Its include path holds its own folder and, through DEPS, its
# dependencies' folders, and nothing else: each library's folder is staged in the build tree as a link
# named as in an include (build/zn_inc/zn_store/store -> src/store), so an include of a library not
# declared in DEPS fails the build. The edges are written for the layer check (zn_write_layers).
function(zn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(kind PUBLIC)
    target_precompile_headers(${name} REUSE_FROM zn_pch)
  else()
    add_library(${name} INTERFACE)
    set(kind INTERFACE)
  endif()
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT folder MATCHES "^(src|lib)/(.+)$")
    message(FATAL_ERROR "zn_library ${name}: not a folder of src/ or lib/")
  endif()
  set(stage ${CMAKE_BINARY_DIR}/zn_inc/${name})
  set(link ${stage}/${CMAKE_MATCH_2})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  # A folder that holds libraries of its own (lib/quic/mapping) is staged entry by entry without them:
  # their headers come only through their own library, so the outer one cannot include them undeclared.
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  set(inner)
  foreach(entry ${entries})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry}/CMakeLists.txt)
      list(APPEND inner ${entry})
    endif()
  endforeach()
  if(NOT inner)
    if(NOT IS_SYMLINK ${link})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${link} SYMBOLIC)
    endif()
  else()
    if(IS_SYMLINK ${link})
      file(REMOVE ${link})  # staged whole before the folder held a library
    endif()
    file(MAKE_DIRECTORY ${link})
    file(GLOB staged LIST_DIRECTORIES true RELATIVE ${link} ${link}/*)
    foreach(entry ${staged})
      if(NOT entry IN_LIST entries OR entry IN_LIST inner)
        file(REMOVE ${link}/${entry})
      endif()
    endforeach()
    foreach(entry ${entries})
      if(NOT entry IN_LIST inner AND NOT IS_SYMLINK ${link}/${entry})
        file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${entry} ${link}/${entry} SYMBOLIC)
      endif()
    endforeach()
  endif()
  target_include_directories(${name} ${kind} ${stage})
  target_link_libraries(${name} ${kind} ${ZN_FMT} nlohmann_json::nlohmann_json Threads::Threads ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZN_LIBRARIES ${name})
  foreach(dep ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY ZN_LIBRARY_EDGES "${name} ${dep}")
  endforeach()
endfunction()

# zn_write_layers(file): the libraries' declared edges, one "library dependency" a line (edges to
# packages left out), and a line "library library" for each, for scripts/check-layers.
function(zn_write_layers file)
  get_property(libraries GLOBAL PROPERTY ZN_LIBRARIES)
  get_property(edges GLOBAL PROPERTY ZN_LIBRARY_EDGES)
  set(text "")
  foreach(library ${libraries})
    string(APPEND text "${library} ${library}\n")
  endforeach()
  foreach(edge ${edges})
    string(REPLACE " " ";" pair "${edge}")
    list(GET pair 1 dep)
    if(dep IN_LIST libraries)
      string(APPEND text "${edge}\n")
    endif()
  endforeach()
  file(WRITE ${file}.new "${text}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()

# zn_test(name SOURCES ... [LIBS ...] [NEEDS_BINARY]): one GoogleTest program, each of its test suites a CTest test.
# NEEDS_BINARY: the test runs the built zephanor-network (path in ZN_BINARY), so it is built first.
# With ZN_TESTS_ONLY set (a list of test program names), any other test program is defined but neither
# built by default nor registered.
function(zn_test name)
  cmake_parse_arguments(ARG "NEEDS_BINARY" "" "SOURCES;LIBS" ${ARGN})
  set(selected TRUE)
  if(ZN_TESTS_ONLY AND NOT name IN_LIST ZN_TESTS_ONLY)
    set(selected FALSE)
  endif()
  if(selected)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    ZN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZN_BINARY="$<TARGET_FILE:zephanor-network>")
  target_precompile_headers(${name} REUSE_FROM zn_test_pch)
  if(ARG_NEEDS_BINARY)
    add_dependencies(${name} zephanor-network)
  endif()
  if(selected)
    set(env)
    if(ZN_SANITIZE STREQUAL "thread")
      set(env "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
    elseif(ZN_SANITIZE)
      set(env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
    endif()
    # One CTest test per test suite (`<program>:<suite>`), listed when ctest runs, not at link time: a
    # test program still being written by a parallel link step cannot be executed ("Text file busy").
    # The time limit is for a whole suite on a loaded machine.
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"set(ZN_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(ZN_NAME [==[${name}]==])
set(ZN_TIMEOUT 900)
set(ZN_ENV [==[${env}]==])
set(ZN_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()
endfunction()
