# The daemon's own tests: its records and modules, then the daemon in its
# sandbox through the protocol; the flood and the fuzz target.
add_library(rallon_harness STATIC ${CMAKE_CURRENT_SOURCE_DIR}/harness.cc)
target_include_directories(rallon_harness PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(rallon_harness PUBLIC rallon_core rallon_daemon_builds test_support)

foreach(suite units startup checks table announce traces)
  add_executable(rallon_${suite}_test ${CMAKE_CURRENT_SOURCE_DIR}/${suite}_test.cc)
  target_link_libraries(rallon_${suite}_test PRIVATE rallon_harness GTest::gtest_main)
  add_dependencies(rallon_${suite}_test rallon)
  gtest_discover_tests(rallon_${suite}_test DISCOVERY_TIMEOUT 30)
endforeach()

# The timers, on the build with short timers; and once on the program as
# configured, whose real clocks take some three and a half minutes: labelled,
# and started first (its cost), so that its waiting overlaps the rest.
add_executable(rallon_timers_test ${CMAKE_CURRENT_SOURCE_DIR}/timers_test.cc)
target_link_libraries(rallon_timers_test PRIVATE rallon_harness GTest::gtest_main)
gtest_discover_tests(rallon_timers_test DISCOVERY_TIMEOUT 30 TEST_FILTER "-RallonConfiguredTimers.*"
                     PROPERTIES TIMEOUT 120)
gtest_discover_tests(rallon_timers_test DISCOVERY_TIMEOUT 30 TEST_FILTER "RallonConfiguredTimers.*"
                     PROPERTIES LABELS slow TIMEOUT 400 COST 1000)

# The fuzz target over the daemon's receive step, about a minute in the
# sanitizer build.  New inputs go to a corpus in the build tree; the
# committed seeds are only read.  The daemon's calls of announce go through
# the target, which does the announcing child's work in its own process.
if(ORVANE_FUZZ)
  orvane_fuzz_test(rallon_fuzz_datagram SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_datagram.cc
                   LIBRARIES rallon_core SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus
                   ARGS -timeout=20 PROPERTIES SKIP_RETURN_CODE 77)
  target_link_options(rallon_fuzz_datagram PRIVATE
                      -Wl,--wrap=_ZN6rallon8announceERKNS_12talk_requestEPKc)
endif()

add_executable(rallon_flood_test ${CMAKE_CURRENT_SOURCE_DIR}/flood_test.cc)
target_link_libraries(rallon_flood_test PRIVATE rallon_harness GTest::gtest_main)
add_dependencies(rallon_flood_test rallon)
gtest_discover_tests(rallon_flood_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS slow TIMEOUT 600)

# The benchmark: a program to run by hand, not a test.
add_executable(rallon_bench_lookup ${CMAKE_CURRENT_SOURCE_DIR}/bench/lookup_rate.cc)
target_link_libraries(rallon_bench_lookup PRIVATE rallon_harness)
add_dependencies(rallon_bench_lookup rallon)
