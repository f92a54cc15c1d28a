# The first step of every `cmake --install`, before any file is copied.  A
# plain install lays its files on the running system, so:
#   - without DESTDIR, a file that the package manager owns stops the install,
#     naming the file and its package: replaced behind the package manager's
#     back, it would come back with that package's next upgrade (the Debian
#     package diverts such files properly);
#   - the directories that are missing are made here, mode 0755 whatever the
#     umask: CMake makes them with mkdir(), which a narrow umask narrows, and
#     then only root could read the catalogs and the documentation.
# Every install rule of the project names the file it installs with
# orvane_will_install, and cmake/install.cmake writes the step out once all of
# them have (cmake/install-begin.cmake.in).  Included before the programs, so
# that the step comes before their rules.
set(ORVANE_INSTALL_BEGIN ${CMAKE_BINARY_DIR}/install-begin.cmake)
install(SCRIPT ${ORVANE_INSTALL_BEGIN})
set_property(GLOBAL PROPERTY ORVANE_WILL_INSTALL "")

# The install puts a file called name into dir, below the prefix unless dir
# is absolute.  The lines are kept as text: a CMake list cannot hold the
# file name "[".
function(orvane_will_install dir name)
  set_property(GLOBAL APPEND_STRING PROPERTY ORVANE_WILL_INSTALL
               "orvane_will_install(\"${dir}\" \"${name}\")\n")
endfunction()
