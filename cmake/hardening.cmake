# The protections a Debian package's binaries carry, for every target of the
# build: two of the programs read datagrams from anyone, one of them as root.
#   - position-independent executables, so that address randomisation
#     covers the program's own code too;
#   - a stack guard in every function with an array or an address taken;
#   - the relocations made read-only once resolved, all at start-up;
#   - the C library's checked forms of the string and memory functions
#     where the compiler knows the size of the destination.
# The checked forms need the optimiser (they are left out of a Debug build,
# where the C library would warn that they cannot work), and the sanitizer
# builds leave them out as well: the sanitizers watch the plain library
# calls that the checked forms replace.
option(HARDEN "Build with stack guards, read-only relocations and the checked C library functions" ON)
if(HARDEN)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong)
  add_link_options(-Wl,-z,relro,-z,now)
  if(NOT SANITIZE)
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
endif()
