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

# rallon's shipped systemd units in booted Debian 13 and Debian 12 roots
# (systemd-nspawn), with real logins and talk calls.  The roots are made once
# by container_root.sh (debootstrap from Debian's mirror) and kept outside the
# build; the native build runs it (the daemon of the other builds needs
# libraries or a C library the roots do not have).
if(NOT SANITIZE AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(RALLON_CONTAINER_DIR /var/cache/orvane-brivel
      CACHE PATH "Where the Debian roots that rallon's units are booted in are made and kept")
  foreach(suite trixie bookworm)
    add_test(NAME rallon_container_root_${suite}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/container_root.sh ${suite}
                     ${RALLON_CONTAINER_DIR}/rallon-${suite}-root)
    set_tests_properties(rallon_container_root_${suite} PROPERTIES FIXTURES_SETUP rallon_container_roots
                         TIMEOUT 1300 SKIP_RETURN_CODE 77)
  endforeach()

  add_executable(rallon_units_container_test ${CMAKE_CURRENT_SOURCE_DIR}/units_container_test.cc)
  target_link_libraries(rallon_units_container_test PRIVATE rallon_peers GTest::gtest_main)
  target_compile_definitions(rallon_units_container_test PRIVATE
                             RALLON_CONTAINER_DIR="${RALLON_CONTAINER_DIR}")
  add_dependencies(rallon_units_container_test rallon)
  gtest_discover_tests(rallon_units_container_test DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED rallon_container_roots)
endif()
