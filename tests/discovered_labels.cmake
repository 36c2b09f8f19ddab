# Read by ctest, from the <binary>_labels.cmake files that tests/CMakeLists.txt writes: gives every test added by
# one file of gtest_discover_tests the labels asked for. The names are taken from that file's add_test calls one
# at a time and passed quoted, never through a CMake list: a name holding a square bracket (a parameter such as
# "wss://[::1]/") breaks a list, which is why gtest_discover_tests leaves such names out of its TEST_LIST.
function(wardend_label_discovered tests_file labels)
  if(NOT EXISTS "${tests_file}")
    return()
  endif()
  file(READ "${tests_file}" text)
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
    set_tests_properties("${name}" PROPERTIES LABELS "${labels}")
    string(SUBSTRING "${text}" ${end} -1 text)
    string(FIND "${text}" "${call}" at)
  endwhile()
endfunction()
