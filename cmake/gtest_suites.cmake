# Run by CTest (see zn_test_suites in zn.cmake): lists the test program's tests and registers one CTest
# test per test suite, running that suite's tests in one process. A process of its own per test cost a
# sanitizer start and leak scan each time, a quarter of the whole run.
# A starved machine may take minutes to start a sanitizer build, hence the listing's generous limit.
# Inputs: ZN_PROGRAM, ZN_NAME, ZN_TIMEOUT, ZN_ENV (a list of NAME=VALUE), ZN_WORKDIR.
# A starved run (scripts/starved-test) gives each suite longer than its usual limit.
if(DEFINED ENV{ZN_TEST_TIMEOUT})
  set(ZN_TIMEOUT "$ENV{ZN_TEST_TIMEOUT}")
endif()
if(NOT EXISTS "${ZN_PROGRAM}")
  add_test("${ZN_NAME}_NOT_BUILT" "${ZN_NAME}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${ZN_PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${ZN_WORKDIR}"
                TIMEOUT 900
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${ZN_PROGRAM} failed (${status}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line ends in a dot and starts in the first column; test lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(test "${ZN_NAME}:${suite}")
    add_test("${test}" "${ZN_PROGRAM}" "--gtest_filter=${suite}.*")
    set_tests_properties("${test}" PROPERTIES WORKING_DIRECTORY "${ZN_WORKDIR}" TIMEOUT "${ZN_TIMEOUT}")
    if(ZN_ENV)
      set_tests_properties("${test}" PROPERTIES ENVIRONMENT "${ZN_ENV}")
    endif()
  endif()
endforeach()
