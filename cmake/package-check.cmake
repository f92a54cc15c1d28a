# Run by cpack before it packs.  The package installs below /usr; a build
# configured for another prefix has its built-in paths (the catalog directory
# of `test`) elsewhere and would make a package whose programs look in the
# wrong place.
if(NOT CPACK_ORVANE_INSTALL_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR
    "This build was configured with CMAKE_INSTALL_PREFIX=${CPACK_ORVANE_INSTALL_PREFIX}; "
    "the package installs below ${CPACK_PACKAGING_INSTALL_PREFIX}.  Configure with "
    "-DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} before running cpack.")
endif()

# The package's dependencies, computed from the programs by dpkg-shlibdeps
# (it wants a debian/control beside it, which may be empty).
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_ORVANE_PROGRAMS)
  find_program(ORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT ORVANE_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps (Debian package dpkg-dev) is needed to compute the dependencies")
  endif()
  set(shlibdeps_dir ${CPACK_PACKAGE_DIRECTORY}/_orvane_shlibdeps)
  file(MAKE_DIRECTORY ${shlibdeps_dir}/debian)
  file(TOUCH ${shlibdeps_dir}/debian/control)
  execute_process(COMMAND ${ORVANE_DPKG_SHLIBDEPS} -O ${CPACK_ORVANE_PROGRAMS}
                  WORKING_DIRECTORY ${shlibdeps_dir}
                  RESULT_VARIABLE shlibdeps_status
                  OUTPUT_VARIABLE shlibdeps_output
                  ERROR_VARIABLE shlibdeps_errors)
  file(REMOVE_RECURSE ${shlibdeps_dir})
  if(NOT shlibdeps_status EQUAL 0 OR NOT shlibdeps_output MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed:\n${shlibdeps_errors}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  message(STATUS "Package dependencies from the programs: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

# Every time stamp in the package (of its archive members and of each file
# in them) is the time of the last commit, so that two builds of one commit
# give the same bytes wherever and whenever they run.  SOURCE_DATE_EPOCH, if
# set, is taken as it is; a tree without its history (an exported tarball)
# takes the date of its Debian changelog entry, as Debian's own builds do.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  set(epoch_from "the last commit")
  find_program(ORVANE_GIT git)
  if(ORVANE_GIT AND EXISTS ${CPACK_ORVANE_SOURCE_DIR}/.git)
    # Reading the commit time is safe in a tree of another owner too.
    execute_process(COMMAND ${ORVANE_GIT} -c safe.directory=${CPACK_ORVANE_SOURCE_DIR}
                            -C ${CPACK_ORVANE_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    set(epoch_from "the changelog")
    execute_process(COMMAND dpkg-parsechangelog -l ${CPACK_ORVANE_CHANGELOG} -S Timestamp
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_VARIABLE epoch_errors)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time for the package's time stamps: neither git nor "
                        "dpkg-parsechangelog (dpkg-dev) gave one.\n${epoch_errors}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  message(STATUS "Package time stamps from ${epoch_from}: ${epoch}")
endif()
