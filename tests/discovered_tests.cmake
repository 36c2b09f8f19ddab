# Read by ctest, from the <binary>_discovered.cmake files that tests/gtest_discovery.cmake writes, in place of the
# include file of each gtest_discover_tests call: adds the tests that call found, with the labels asked for, and
# makes the test's exit status the only sign of a skip.
#
# gtest_discover_tests gives every test SKIP_REGULAR_EXPRESSION "\[  SKIPPED \]", so a test that printed those
# words anywhere (a child gtest run it echoes, a daemon's log) would count as skipped even when it failed; and a
# later set_tests_properties adds to that property's list rather than replacing it. The rule is therefore taken
# out of the text the call wrote before that text runs, and the test skips by SKIP_RETURN_CODE 77, which
# tests/support/gtest_main.cpp exits with only when every test it ran skipped itself.
#
# The names are taken from the add_test calls one at a time and passed quoted, never through a CMake list: a name
# holding a square bracket (a parameter such as "wss://[::1]/") breaks a list, which is why gtest_discover_tests
# leaves such names out of its TEST_LIST.
function(wardend_add_discovered target tests_file labels)
  if(NOT EXISTS "${tests_file}")
    # As the call's own include file does: a binary not built yet is one failing test, not none.
    add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
    return()
  endif()
  file(READ "${tests_file}" text)
  string(REPLACE "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]" "" text "${text}")
  # Nothing here asks for a skip rule: one still there is the default written in a form this file does not
  # know (another CMake), and left in it would bring the fault back without a word.
  if(text MATCHES "SKIP_REGULAR_EXPRESSION")
    message(FATAL_ERROR "${tests_file}: gtest_discover_tests wrote a skip rule that discovered_tests.cmake "
                        "cannot take out")
  endif()
  cmake_language(EVAL CODE "${text}")

  set(call "add_test(")
  string(LENGTH "${call}" call_length)
  string(FIND "${text}" "${call}" at)
  while(NOT at EQUAL -1)
    math(EXPR at "${at} + ${call_length}")
    string(SUBSTRING "${text}" ${at} -1 text)
    # The name comes first, as a bracket argument: [=[name]=], with as many "=" as the name needs.
    if(NOT text MATCHES "^\\[(=*)\\[")
      message(FATAL_ERROR "${tests_file}: an add_test whose name is not a bracket argument")
    endif()
    set(close "]${CMAKE_MATCH_1}]")
    string(LENGTH "${CMAKE_MATCH_0}" open_length)
    string(SUBSTRING "${text}" ${open_length} -1 text)
    string(FIND "${text}" "${close}" end)
    string(SUBSTRING "${text}" 0 ${end} name)
    set_tests_properties("${name}" PROPERTIES LABELS "${labels}" SKIP_RETURN_CODE 77)
    string(SUBSTRING "${text}" ${end} -1 text)
    string(FIND "${text}" "${call}" at)
  endwhile()
endfunction()
