# What `cmake --install` puts where, below the prefix (and DESTDIR):
#   bin/test, bin/[           for every user
#   sbin/quillet, sbin/dorvish, sbin/rallon
#                             for the administrator and the inet super-server
#   share/man/man1, man8      the manual pages, compressed
#   share/doc/<package>/      copyright, changelog, rallon's service examples
# The message catalogs go to share/locale from test/CMakeLists.txt.

set(ORVANE_PACKAGE_NAME orvane-brivel)
# Directories the install creates are world-readable.  CMake makes them with
# mkdir(), which the umask narrows, so the install's first step makes them
# itself (cmake/install-safety.cmake); the package's are set again
# (cmake/package-staging.cmake).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ORVANE_MAINTAINER "Orvane brivel maintainers <brivel@orvane.example>"
    CACHE STRING "Maintainer of the Debian package, named in its control file and changelog")
set(ORVANE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORVANE_PACKAGE_NAME})

# The executable target that builds the program called `program`, found by
# its output name, so the rules do not depend on what the target is called.
function(orvane_program_target program out)
  set(found "")
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/${program} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      get_target_property(name ${target} RUNTIME_OUTPUT_NAME)
    endif()
    if(NOT name)
      set(name ${target})
    endif()
    if(name STREQUAL program)
      set(found ${target})
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${program}/CMakeLists.txt builds no program named ${program}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# An install-time symbolic link NAME -> TARGET in DIR (relative to the prefix
# unless absolute); the prefix is read when installing, so --prefix works.
function(orvane_install_link dir target name)
  orvane_will_install(${dir} ${name})
  install(CODE "
    set(dir \"${dir}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    message(STATUS \"Installing: \$ENV{DESTDIR}\${dir}/${name} -> ${target}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
    file(CREATE_LINK \"${target}\" \"\$ENV{DESTDIR}\${dir}/${name}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${dir}/${name}\")
  ")
endfunction()

# Manual pages: filled in with the build's own values (version, the catalog
# directory), then compressed the way Debian installs them (gzip -9, no
# name or time stamp, so the bytes are reproducible).
# Each value is the program's own build setting where it has one.
macro(orvane_man_value name setting fallback)
  if(DEFINED ${setting})
    set(${name} "${${setting}}")
  else()
    set(${name} "${fallback}")
  endif()
endmacro()
orvane_man_value(ORVANE_MAN_TEST_VERSION TEST_VERSION ${PROJECT_VERSION})
orvane_man_value(ORVANE_MAN_BUG_ADDRESS TEST_BUG_ADDRESS "<bug-brivel@orvane.example>")
string(REGEX REPLACE "^<(.*)>$" "\\1" ORVANE_MAN_BUG_ADDRESS_BARE "${ORVANE_MAN_BUG_ADDRESS}")
orvane_man_value(ORVANE_MAN_LOCALEDIR TEST_LOCALE_DIR ${CMAKE_INSTALL_FULL_LOCALEDIR})
orvane_man_value(ORVANE_MAN_DORVISH_VERSION DORVISH_VERSION_TEXT ${PROJECT_VERSION})
orvane_man_value(ORVANE_MAN_DORVISH_PATCH DORVISH_PATCH_LEVEL 0)
orvane_man_value(ORVANE_MAN_DORVISH_USER DORVISH_RUN_AS_USER nobody)
orvane_man_value(ORVANE_MAN_DORVISH_GROUP DORVISH_RUN_AS_GROUP nogroup)
orvane_man_value(ORVANE_MAN_RALLON_IDLE_TICK RALLON_IDLE_TICK 30)
orvane_man_value(ORVANE_MAN_RALLON_INVITE_LIFETIME RALLON_INVITE_LIFETIME 60)
orvane_man_value(ORVANE_MAN_RALLON_IDLE_LIMIT RALLON_IDLE_LIMIT 120)
math(EXPR ORVANE_MAN_RALLON_IDLE_LATEST "${ORVANE_MAN_RALLON_IDLE_LIMIT} + ${ORVANE_MAN_RALLON_IDLE_TICK}")
set(ORVANE_MAN_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(ORVANE_MAN_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(ORVANE_MAN_DOCDIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/${ORVANE_PACKAGE_NAME})

set(orvane_man_pages test.1 quillet.8 dorvish.8 rallon.8)
set(orvane_man_outputs "")
foreach(page IN LISTS orvane_man_pages)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${CMAKE_BINARY_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND orvane_man_outputs ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()

# The Debian changelog and copyright notice; the package needs them in its
# doc directory, and they do no harm in a plain install.
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in
               ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${CMAKE_BINARY_DIR}/debian/changelog.Debian
          ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian
  VERBATIM)
add_custom_target(orvane_docs ALL DEPENDS ${orvane_man_outputs} ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)

# The programs and their pages.
set(orvane_install_places
  "test\;${CMAKE_INSTALL_BINDIR}\;1"
  "quillet\;${CMAKE_INSTALL_SBINDIR}\;8"
  "dorvish\;${CMAKE_INSTALL_SBINDIR}\;8"
  "rallon\;${CMAKE_INSTALL_SBINDIR}\;8")
foreach(place IN LISTS orvane_install_places)
  list(GET place 0 program)
  list(GET place 1 destination)
  list(GET place 2 section)
  orvane_program_target(${program} target)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  orvane_will_install(${destination} ${program})
  install(FILES ${CMAKE_BINARY_DIR}/man/${program}.${section}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  orvane_will_install(${CMAKE_INSTALL_MANDIR}/man${section} ${program}.${section}.gz)
endforeach()

# `[` is the same program; it tells the forms apart by the name it was run as.
orvane_install_link(${CMAKE_INSTALL_BINDIR} test "[")
orvane_install_link(${CMAKE_INSTALL_MANDIR}/man1 test.1.gz "[.1.gz")

install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
              ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${ORVANE_DOC_DIR})
orvane_will_install(${ORVANE_DOC_DIR} copyright)
orvane_will_install(${ORVANE_DOC_DIR} changelog.Debian.gz)

# rallon's examples for the super-servers (inetd line, xinetd, systemd
# units).  They name the daemon as /usr/local/sbin/rallon; the installed
# copies name it where this install puts it.  A change to one of them
# configures the build again.
foreach(name IN ITEMS inetd.conf xinetd.rallon rallon.socket rallon.service)
  set(example ${CMAKE_SOURCE_DIR}/rallon/deploy/${name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${example})
  file(READ ${example} text)
  string(REPLACE "/usr/local/sbin/rallon" "${CMAKE_INSTALL_FULL_SBINDIR}/rallon" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/deploy/${name}.new "${text}")
  # Rewritten only when it changed, so an unchanged example is not reinstalled.
  file(COPY_FILE ${CMAKE_BINARY_DIR}/deploy/${name}.new ${CMAKE_BINARY_DIR}/deploy/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${CMAKE_BINARY_DIR}/deploy/${name}.new)
  install(FILES ${CMAKE_BINARY_DIR}/deploy/${name} DESTINATION ${ORVANE_DOC_DIR}/examples)
  orvane_will_install(${ORVANE_DOC_DIR}/examples ${name})
endforeach()

# The install's first step, now that every rule has named its file.
get_property(ORVANE_INSTALL_PATHS GLOBAL PROPERTY ORVANE_WILL_INSTALL)
string(REPLACE ";" " " ORVANE_DIRECTORY_PERMISSIONS "${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/install-begin.cmake.in ${ORVANE_INSTALL_BEGIN} @ONLY)
