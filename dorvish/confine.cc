#include "dorvish/confine.h"

#include <grp.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "dorvish/report.h"

#if defined(__SANITIZE_ADDRESS__)
#define DORVISH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DORVISH_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef DORVISH_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace dorvish {

namespace {

// The account that a probe run by root continues as.
constexpr const char* RUN_AS_USER = DORVISH_RUN_AS_USER;
constexpr const char* RUN_AS_GROUP = DORVISH_RUN_AS_GROUP;

// What the exchange does: send and receive datagrams, wait up to a second
// for one (the kernel counts the second down; nothing reads the clock),
// write lines and exit (exit_group: the C library ends every process so).
// The C library waits through one of four calls,
// depending on the architecture and the size of the timeout; those that the
// architecture lacks are left out.
constexpr std::array ALLOWED_CALLS = {
    "sendto", "recvfrom", "select", "_newselect", "pselect6", "pselect6_time64", "exit_group",
};
#ifdef DORVISH_ADDRESS_SANITIZER
// The sanitizer runtime asks for its signal stack when the process exits.
constexpr std::array SANITIZER_CALLS = {"sigaltstack"};
#else
constexpr std::array<const char*, 0> SANITIZER_CALLS = {};
#endif
// write is allowed on these descriptors alone.
constexpr std::array OUTPUT_DESCRIPTORS = {STDOUT_FILENO, STDERR_FILENO};

// The names of the native system calls, looked up before the filter is in
// force, so that the report of a forbidden call needs no memory or files.
constexpr int CALL_NAME_SLOTS = 512;
std::array<const char*, CALL_NAME_SLOTS> call_names;
uint32_t native_architecture;

[[noreturn]] void fail(const char* what) {
    perror(what);
    exit(1);
}

[[noreturn]] void fail_with(const char* what, int error) {
    errno = error;
    fail(what);
}

// Appends text to the line being built, as far as it has room.
void put(char*& at, const char* end, const char* text) {
    while (*text && at < end) *at++ = *text++;
}

// The decimal digits of a number, in the caller's buffer (no snprintf in a
// signal handler).
const char* decimal_text(int number, char (&buffer)[16]) {
    char* d = buffer + sizeof buffer;
    *--d = '\0';
    unsigned magnitude = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
    do *--d = static_cast<char>('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    if (number < 0) *--d = '-';
    return d;
}

// The report of a forbidden call, from the signal the filter raises.  The
// process may have been stopped anywhere (inside malloc or stdio with their
// locks held), so the handler writes one line with write and exits at once;
// the line that was being printed is lost.
void report_forbidden_call(int, siginfo_t* info, void*) {
    const int number = info->si_syscall;
    const bool native = static_cast<uint32_t>(info->si_arch) == native_architecture;
    const char* name = native && number >= 0 && number < CALL_NAME_SLOTS ? call_names[number] : nullptr;
    char digits[16];

    char line[512];
    char* at = line;
    const char* end = line + sizeof line - 1;  // room for the newline
    put(at, end, program_name);
    put(at, end, ": stopped: system call ");
    put(at, end, !native ? "of another architecture" : name ? name : "unknown to this build");
    put(at, end, " (");
    put(at, end, decimal_text(number, digits));
    put(at, end, ") is not allowed while probing");
    *at++ = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(at - line));
    (void)ignored;
    // Straight to the kernel: a sanitizer's _exit would make calls of its own.
    syscall(SYS_exit_group, 1);
    _exit(1);
}

void drop_root() {
    const group* run_group = getgrnam(RUN_AS_GROUP);
    if (!run_group) {
        fprintf(stderr, "%s: unknown group, cannot give up root\n", RUN_AS_GROUP);
        exit(1);
    }
    gid_t gid = run_group->gr_gid;
    const passwd* run_user = getpwnam(RUN_AS_USER);
    if (!run_user) {
        fprintf(stderr, "%s: unknown user, cannot give up root\n", RUN_AS_USER);
        exit(1);
    }
    uid_t uid = run_user->pw_uid;
    // Groups and group ids first: once the user id is gone, so is the right
    // to change them.
    if (setgroups(0, nullptr) != 0) fail("setgroups");
    if (setresgid(gid, gid, gid) != 0) fail("setresgid");
    if (setresuid(uid, uid, uid) != 0) fail("setresuid");
}

void learn_call_names() {
    native_architecture = seccomp_arch_native();
    for (int number = 0; number < CALL_NAME_SLOTS; ++number)
        call_names[number] = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
}

void catch_forbidden_calls() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = report_forbidden_call;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) fail("sigaction SIGSYS");
    // A blocked SIGSYS would let the kernel kill the process without a word.
    sigset_t sys;
    sigemptyset(&sys);
    sigaddset(&sys, SIGSYS);
    if (sigprocmask(SIG_UNBLOCK, &sys, nullptr) != 0) fail("sigprocmask");
}

void allow(scmp_filter_ctx filter, const char* name) {
    // A name that is no call of this architecture rewrites to a number
    // below 0; the socket calls that 32-bit x86 may also make through
    // socketcall rewrite to that, and the rule then covers both forms.
    if (seccomp_syscall_resolve_name_rewrite(SCMP_ARCH_NATIVE, name) < 0) return;
    int number = seccomp_syscall_resolve_name(name);
    if (int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0); rc != 0) fail_with(name, -rc);
}

void install_filter() {
    // Calls of another architecture (the 32-bit entry of a 64-bit kernel)
    // are forbidden and reported the same way.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
    if (!filter) fail_with("seccomp_init", ENOMEM);
    if (int rc = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP); rc != 0)
        fail_with("seccomp_attr_set", -rc);
    // A tracer that skips a call (as fault injection does) turns it into
    // call -1, which the kernel answers with ENOSYS and nothing else; the
    // filter sees it after the tracer and lets it pass.
    if (int rc = seccomp_attr_set(filter, SCMP_FLTATR_API_TSKIP, 1); rc != 0) fail_with("seccomp_attr_set", -rc);
    if (int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, -1, 0); rc != 0) fail_with("seccomp_rule_add", -rc);
    for (const char* name : ALLOWED_CALLS) allow(filter, name);
    for (const char* name : SANITIZER_CALLS) allow(filter, name);
    for (int fd : OUTPUT_DESCRIPTORS) {
        const scmp_arg_cmp first_argument_is_fd = {0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd), 0};
        int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, first_argument_is_fd);
        if (rc != 0) fail_with("write", -rc);
    }
#ifdef DORVISH_ADDRESS_SANITIZER
    // The leak checker stops the process with a traced helper thread, which
    // the filter forbids; it runs now, when the probe has made every
    // allocation it will make, instead of at exit.
    __lsan_do_leak_check();
#endif
    if (int rc = seccomp_load(filter); rc != 0) fail_with("seccomp_load", -rc);
    // The filter's context is kept: freeing it could hand memory back to the
    // system through calls that are now forbidden.
}

}  // namespace

void confine_process() {
    if (geteuid() == 0) drop_root();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("prctl PR_SET_NO_NEW_PRIVS");
    // perror on a stream that has printed nothing yet duplicates its
    // descriptor and opens a stream of its own; giving standard error its
    // byte orientation now keeps the later messages to plain writes.
    fwide(stderr, -1);
    learn_call_names();
    catch_forbidden_calls();
    install_filter();
}

}  // namespace dorvish
