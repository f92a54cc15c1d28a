# Run by cpack once the files are installed into its staging directory, before
# it packs them.  The install makes the directories with mkdir(), which the
# builder's umask narrows: under umask 077 the package would carry
# /usr/share/locale/de/LC_MESSAGES and the doc directory as 0700, which no
# user but root can enter, and its bytes would depend on the umask.  Every
# directory gets the mode that cmake/install.cmake asks for, 0755.  (find,
# not a CMake glob: a CMake list cannot hold the file name "[".)
execute_process(COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -type d -exec chmod 0755 {} +
                RESULT_VARIABLE chmod_status)
if(NOT chmod_status EQUAL 0)
  message(FATAL_ERROR "Could not set the modes of the staged directories")
endif()
