# The daemon under real inet super-servers (openbsd-inetd,
# systemd-socket-activate) with the real talk clients of Debian's talk and
# inetutils-talk, each in a tmux pane of its own.  The slow ones wait for a
# second ring (30 s) and for the idle exit of the daemon built with short
# timers.
add_library(rallon_peers STATIC ${CMAKE_CURRENT_SOURCE_DIR}/peers_host.cc
                                ${CMAKE_CURRENT_SOURCE_DIR}/peers_call.cc)
target_link_libraries(rallon_peers PUBLIC rallon_daemon_builds test_support)

add_executable(rallon_peers_test ${CMAKE_CURRENT_SOURCE_DIR}/peers_test.cc)
target_link_libraries(rallon_peers_test PRIVATE rallon_peers GTest::gtest_main)
add_dependencies(rallon_peers_test rallon)
gtest_discover_tests(rallon_peers_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 180)

add_executable(rallon_peers_slow_test ${CMAKE_CURRENT_SOURCE_DIR}/peers_slow_test.cc)
target_link_libraries(rallon_peers_slow_test PRIVATE rallon_peers GTest::gtest_main)
add_dependencies(rallon_peers_slow_test rallon)
gtest_discover_tests(rallon_peers_slow_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 290 LABELS slow)
