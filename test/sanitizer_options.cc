// Sanitizer builds only.  A process whose real and effective ids differ is
// not dumpable: the leak checker can neither read its own options nor stop
// the process to scan it, and would fail every such run at exit.  There it
// stays off; every other run is checked as usual.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" const char* __lsan_default_options() {
    // The sanitizer runtime asks before it is set up: a raw system call, as
    // its own wrapper for prctl() is not ready yet.
    return syscall(SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 ? "" : "detect_leaks=0";
}
