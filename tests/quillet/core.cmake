# Unit tests of quillet's engine and record modules on temporary files, and
# end-to-end tests of the command in private mount namespaces.
foreach(suite records engine arena)
  add_executable(quillet_${suite}_test ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cc)
  target_link_libraries(quillet_${suite}_test PRIVATE quillet_core test_support GTest::gtest_main)
  gtest_discover_tests(quillet_${suite}_test TEST_PREFIX "quillet.")
endforeach()

add_library(quillet_command_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/command_fixture.cc)
target_link_libraries(quillet_command_fixture PUBLIC test_support GTest::gtest)

add_executable(quillet_command_test ${CMAKE_CURRENT_LIST_DIR}/command_test.cc)
# The fault fixture runs the command under strace.
target_link_libraries(quillet_command_test PRIVATE quillet_command_fixture quillet_fault_fixture GTest::gtest_main)
gtest_discover_tests(quillet_command_test TEST_PREFIX "quillet.")

# A waiting superuser takes 14 seconds to give up.
add_executable(quillet_lock_wait_test ${CMAKE_CURRENT_LIST_DIR}/lock_wait_test.cc)
target_link_libraries(quillet_lock_wait_test PRIVATE quillet_command_fixture GTest::gtest_main)
gtest_discover_tests(quillet_lock_wait_test TEST_PREFIX "quillet." PROPERTIES LABELS slow TIMEOUT 120)
