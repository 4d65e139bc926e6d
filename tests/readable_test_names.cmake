# Fails when a test case is not named readably: a ctest name that carries the test
# framework's "# GetParam() = ..." remark, or a parameter printed as raw bytes
# ("24-byte object <40-96 ...>", which holds addresses and changes from run to run).
#   cmake -DBUILD_DIR=... -DPROGRAMS=a|b|c -P readable_test_names.cmake
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N WORKING_DIRECTORY ${BUILD_DIR}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*#[^\n]*" remarked "${listing}")
if(remarked)
  list(JOIN remarked "\n  " shown)
  message(FATAL_ERROR "test names carry a remark; give gtest_discover_tests NO_PRETTY_VALUES:\n  ${shown}")
endif()

string(REPLACE "|" ";" programs "${PROGRAMS}")
if(NOT programs)
  message(FATAL_ERROR "no test programs to look at")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND ${program} --gtest_list_tests OUTPUT_VARIABLE cases RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${program} --gtest_list_tests failed")
  endif()
  string(REGEX MATCHALL "[^\n]*-byte object[^\n]*" unreadable "${cases}")
  if(unreadable)
    list(JOIN unreadable "\n  " shown)
    message(FATAL_ERROR "${program} prints parameters as raw bytes; give their type a PrintTo:\n  ${shown}")
  endif()
endforeach()
