# zn_library(name [DEPS ...]): a static library from every .cpp of the calling folder (not recursive),
# with lib/ and src/ on its include path and the common packages linked.
function(zn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(kind PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(kind INTERFACE)
  endif()
  target_include_directories(${name} ${kind} ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} ${kind} ${ZN_FMT} nlohmann_json::nlohmann_json Threads::Threads ${ARG_DEPS})
endfunction()

# zn_test(name SOURCES ... [LIBS ...] [NEEDS_BINARY]): one GoogleTest program, each test a CTest case.
# NEEDS_BINARY: the test runs the built zephanor-network (path in ZN_BINARY), so it is built first.
function(zn_test name)
  cmake_parse_arguments(ARG "NEEDS_BINARY" "" "SOURCES;LIBS" ${ARGN})
  if(ZN_LENIENT_TESTS)
    # A tree shared by several people mid-edit: skip a test whose sources are not all there yet.
    foreach(src ${ARG_SOURCES})
      get_filename_component(full ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(NOT EXISTS ${full})
        message(WARNING "${name}: ${src} missing, test skipped")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    ZN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZN_BINARY="$<TARGET_FILE:zephanor-network>")
  if(ARG_NEEDS_BINARY)
    add_dependencies(${name} zephanor-network)
  endif()
  # Listed when ctest runs, not at link time: a test program still being written by a parallel link
  # step cannot be executed ("Text file busy").
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
