# How a gtest program of this project becomes ctest tests: the tree's test binaries (tests/CMakeLists.txt) and
# the throwaway project of tests/lint/skip_contract both come through here, so that the contract checks the very
# registration the tree uses.
find_package(GTest REQUIRED)
include(GoogleTest)

# gtest's main with an exit status that tells ctest of a skip (support/gtest_main.cpp).
add_library(wardend_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/support/gtest_main.cpp)
target_include_directories(wardend_gtest_main PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wardend_gtest_main PUBLIC GTest::gtest)

# Links `target` with gtest and registers each of its tests as "<prefix>.<Suite>.<Name>", labelled `labels`;
# tests whose name starts with "Slow" get "slow" in place of unit or e2e, and suites whose name starts with
# "Guest" are left out (they run only inside the guest). A test counts as skipped only when it skipped itself.
function(wardend_gtest_binary target prefix labels)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock wardend_gtest_main)
  # Each call appends an include file of its own to TEST_INCLUDE_FILES; discovered_tests.cmake adds the tests in
  # their place, so the list is put back as it was before the calls.
  get_property(_included DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}." TEST_FILTER "-*.Slow*:Guest*" DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}." TEST_FILTER "*.Slow*:-Guest*" DISCOVERY_TIMEOUT 60)
  # The properties are set once the discovered names are known: gtest_discover_tests splits a list-valued
  # property into separate words, so "unit;root" cannot be passed through it, and its TEST_LIST leaves out every
  # name with a square bracket. discovered_tests.cmake reads the tests from the files the two calls above write
  # (<target>[1] and <target>[2], in call order).
  set(_slow_labels ${labels})
  list(TRANSFORM _slow_labels REPLACE "^(unit|e2e)$" "slow")
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_discovered.cmake)
  file(WRITE ${_file}
    "include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/discovered_tests.cmake]==])\n"
    "wardend_add_discovered(${target} [==[${CMAKE_CURRENT_BINARY_DIR}/${target}[1]_tests.cmake]==] \"${labels}\")\n"
    "wardend_add_discovered(${target} [==[${CMAKE_CURRENT_BINARY_DIR}/${target}[2]_tests.cmake]==] "
    "\"${_slow_labels}\")\n")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${_included} ${_file})
endfunction()
