// Shared by quillet's crash, I/O-error and concurrency tests: the databases
// before and after a conversion, runs of the real binary (plain or under
// strace), and the checks that must hold however a run ended.  Everything
// works on /etc inside the caller's mount_sandbox.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace quillet_faults {

// /etc/group and /etc/gshadow before a run, and /etc/group after a complete
// conversion.
struct databases {
    std::string group, gshadow, converted;
};

// A few lines of every kind: qualifying groups, other passwords, groups
// without a shadow record, lines that are no records, "+" lines.
databases small_databases();
// groups generated records, every one of them converted.
databases generated_databases(int groups);

// Modes of the fixtures; a rewritten /etc/group must keep its mode and owner.
constexpr mode_t group_mode = 0644;
constexpr mode_t gshadow_mode = 0640;

// While it lives, quillet is run by the given user instead of the superuser,
// from a copy that user can reach, and that user owns /etc and both files so
// that it may convert them.
struct running_as {
    running_as(uid_t uid, gid_t gid);
    ~running_as();
    running_as(const running_as&) = delete;
    running_as& operator=(const running_as&) = delete;
};

// Empties /etc (the sandbox's tmpfs) and writes both files: owned by root and
// group 42 for the superuser, by the user otherwise.
void install(const databases& db);

// How the files stand after a run.  Nothing else may be seen: old group
// without gshadow would have lost the passwords.
enum class disk_state { old_with_shadow, new_with_shadow, new_without_shadow, broken };
const char* name_of(disk_state s);

// Classifies /etc and reports, as test failures tagged with context, every
// broken promise that holds after any end of a run: /etc/group is the complete
// old or the complete new file with its mode and owner, /etc/gshadow is
// untouched or gone (gone only once /etc/group holds the passwords).
disk_state expect_safe(const databases& db, const std::string& context);

// Runs quillet again without interference and checks that it completes the
// conversion and leaves nothing behind but the backup and files named like
// lock attempts of dead processes.
void expect_completes(const databases& db, const std::string& context);

// The program under test (the user's copy while running_as lives) and its
// environment.
std::string quillet_path();
std::vector<std::string> quillet_env();

// How quillet is run: its full path as argv[0], its environment, the ids of
// running_as, stdin from /dev/null.
support::run_spec quillet_spec();

// quillet run directly with quillet_spec.
support::run_result run_quillet();

// quillet run under "strace -f -o trace_file" with the given extra strace
// arguments and quillet's own arguments; the trace is returned in *trace
// when trace is not null.
support::run_result run_traced(const std::vector<std::string>& strace_args, std::string* trace,
                               const std::vector<std::string>& quillet_args = {});

// Empty when strace is installed and may trace; otherwise why not.
std::string why_strace_cannot_run();

// One system call of a trace: its name and the rest of the line.
struct traced_call {
    std::string name;
    std::string line;
};
std::vector<traced_call> parse_trace(const std::string& trace);

// Index of the first call that names one of the databases ("/etc/g..."):
// what comes before is the dynamic loader's start-up, not the program.
size_t first_call_of_program(const std::vector<traced_call>& calls);

// The calls of one clean conversion of db under strace and the index of the
// program's first own call.  When that run fails, calls is empty and the
// test has a failure that says why.
struct clean_trace {
    std::vector<traced_call> calls;
    size_t start = 0;
};
clean_trace trace_clean_conversion(const databases& db);

// "<program>: <message>\n", as quillet writes its messages under run_quillet
// and run_traced.
std::string message(const std::string& text);

// Lines of /etc for failure messages.
std::string listing_of_etc();

}  // namespace quillet_faults

#define REQUIRE_STRACE()                                                        \
    do {                                                                        \
        std::string strace_unusable = ::quillet_faults::why_strace_cannot_run(); \
        if (!strace_unusable.empty()) GTEST_SKIP() << strace_unusable;         \
    } while (0)
