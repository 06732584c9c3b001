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
  target_link_libraries(${name} ${kind} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads ${ARG_DEPS})
endfunction()

# zn_test(name SOURCES ... [LIBS ...]): one GoogleTest program, each test a CTest case.
function(zn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ZN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZN_BINARY="$<TARGET_FILE:zephanor-network>")
  add_dependencies(${name} zephanor-network)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
