# Crash, I/O-error and concurrency tests of the quillet binary.  They run the
# real program in private mount namespaces, with strace injecting failures
# and signals into its system calls.
add_library(quillet_fault_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/fault_fixture.cc)
target_link_libraries(quillet_fault_fixture PUBLIC test_support GTest::gtest)

foreach(suite errors kill concurrency)
  add_executable(quillet_fault_${suite}_test ${CMAKE_CURRENT_LIST_DIR}/fault_${suite}_test.cc)
  target_link_libraries(quillet_fault_${suite}_test PRIVATE quillet_fault_fixture GTest::gtest_main)
endforeach()

# Each injected failure that hits a lock costs a superuser's one-second pause
# before the next attempt; a failed status of the lock just linked makes the
# run wait out all fifteen attempts, twice.
gtest_discover_tests(quillet_fault_errors_test TEST_PREFIX "quillet." TEST_FILTER "-*/StatusAsRoot"
                     TEST_LIST quillet_fault_errors PROPERTIES TIMEOUT 300)
gtest_discover_tests(quillet_fault_errors_test TEST_PREFIX "quillet." TEST_FILTER "*/StatusAsRoot"
                     TEST_LIST quillet_fault_errors_slow PROPERTIES LABELS slow TIMEOUT 300)
gtest_discover_tests(quillet_fault_kill_test TEST_PREFIX "quillet." PROPERTIES LABELS slow TIMEOUT 300)
gtest_discover_tests(quillet_fault_concurrency_test TEST_PREFIX "quillet." PROPERTIES LABELS slow TIMEOUT 300)
