# The daemon under real inet super-servers (openbsd-inetd,
# systemd-socket-activate) with the real talk clients of Debian's talk and
# inetutils-talk, each in a tmux pane of its own.
add_executable(rallon_peers_test ${CMAKE_CURRENT_SOURCE_DIR}/peers_test.cc
                                 ${CMAKE_CURRENT_SOURCE_DIR}/peers_host.cc)
target_link_libraries(rallon_peers_test PRIVATE test_support GTest::gtest_main)
add_dependencies(rallon_peers_test rallon)
gtest_discover_tests(rallon_peers_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 180)
