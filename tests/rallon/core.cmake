# The daemon's own tests: its records and modules, then the daemon in its
# sandbox through the protocol; the flood and the fuzz target.
add_library(rallon_harness STATIC ${CMAKE_CURRENT_SOURCE_DIR}/harness.cc)
target_include_directories(rallon_harness PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(rallon_harness PUBLIC rallon_core test_support)

foreach(suite units startup checks table announce traces)
  add_executable(rallon_${suite}_test ${CMAKE_CURRENT_SOURCE_DIR}/${suite}_test.cc)
  target_link_libraries(rallon_${suite}_test PRIVATE rallon_harness GTest::gtest_main)
  add_dependencies(rallon_${suite}_test rallon)
  gtest_discover_tests(rallon_${suite}_test DISCOVERY_TIMEOUT 30)
endforeach()
