# One Debian package with all four programs: `cpack -G DEB` in the build
# directory, after building.  It installs below /usr, so the build must be
# configured with -DCMAKE_INSTALL_PREFIX=/usr: the built-in paths that follow
# the prefix (the catalog directory of `test`) then match where the package
# puts things.  cmake/package-check.cmake refuses a package that would not.

set(CPACK_PACKAGE_NAME ${ORVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT ${ORVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "group file converter, test command, BOOTP probe and talk daemon")
# Extended description: one paragraph, wrapped; CPack indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Four small, independent system utilities that need nothing but the C
library at run time.
 - test, also installed under the bracket name, evaluates a conditional
   expression for shell scripts and answers with its exit status.
 - quillet folds the shadow group file back into /etc/group.
 - dorvish sends a BOOTREQUEST to a BOOTP server and prints every packet
   decoded on one line.
 - rallon, started by an inet super-server, is the talk daemon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the binaries themselves (dpkg-shlibdeps): libc
# alone.  CPack's own shlibdeps step cannot do it here: it keeps the packaged
# file names in a CMake list, and the name "[" (an unclosed bracket to a
# CMake list) swallows every file after it, so it finds no binary.
# cmake/package-check.cmake runs dpkg-shlibdeps on the built programs instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_ORVANE_PROGRAMS ${ORVANE_PROGRAMS})
list(TRANSFORM CPACK_ORVANE_PROGRAMS PREPEND ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# test and [ take the place of the base system's through dpkg diversions.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/cmake/debian/preinst ${CMAKE_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package-staging.cmake)
# A 32-bit build makes an i386 package, whatever the build machine is.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()

# Read by cmake/package-check.cmake when cpack runs.
set(CPACK_ORVANE_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_ORVANE_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_ORVANE_CHANGELOG ${CMAKE_BINARY_DIR}/debian/changelog.Debian)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package-check.cmake)

include(CPack)
