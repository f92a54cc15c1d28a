// A conversion whose Nth call of one system call fails, for N = 1, 2, ...
// until the run goes through untouched.  strace injects the error into the
// real binary; nothing in the program is changed for the test.  After every
// run the files must be safe, the status and message must fit what is on
// disk, and a following run must complete the conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quillet/fault_fixture.h"
#include "support/files.h"
#include "support/mount_sandbox.h"
#include "support/process.h"

// The whole build, the program included, shares one sanitizer setting; a
// sanitizer's allocator maps its own memory and stops the process when that
// fails, so starving the program of memory tests the sanitizer, not it.
#if defined(__SANITIZE_ADDRESS__)
#define BUILT_WITH_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUILT_WITH_SANITIZER 1
#endif
#endif

namespace {

using quillet_faults::disk_state;

// Every way a run may end, and the states of the files that each leaves.
struct outcome {
    int status;
    const char* text;  // the message without the program name; null: none
    std::vector<disk_state> states;
};

const outcome outcomes[] = {
    {0, nullptr, {disk_state::new_without_shadow}},
    {5, "can't lock group file", {disk_state::old_with_shadow}},
    {1, "can't open group file", {disk_state::old_with_shadow}},
    {5, "can't lock shadow group file", {disk_state::old_with_shadow}},
    {1, "can't open shadow group file", {disk_state::old_with_shadow}},
    {3, "can't update shadow group file", {disk_state::old_with_shadow}},
    // The write-back fails before its rename, or while making the rename
    // durable; either way /etc/gshadow must stay.
    {3, "can't update group file", {disk_state::old_with_shadow, disk_state::new_with_shadow}},
    {3, "can't delete shadow group file", {disk_state::new_with_shadow}},
};

// The message and status fit the state of the files; returns what is wrong.
std::string misfit(const support::run_result& r, disk_state state) {
    for (const outcome& o : outcomes) {
        std::string expected = o.text ? quillet_faults::message(o.text) : "";
        if (r.status != o.status || r.err != expected) continue;
        for (disk_state s : o.states) {
            if (s == state) return "";
        }
        return std::string("the files are left as \"") + quillet_faults::name_of(state) + "\", which \"" +
               (o.text ? o.text : "success") + "\" must not leave";
    }
    // The one message that names a group: one line, and nothing was changed.
    const std::string update_entry = quillet_faults::quillet_path() + ": can't update entry for group ";
    if (r.status == 3 && r.err.rfind(update_entry, 0) == 0 && r.err.find('\n') == r.err.size() - 1 &&
        r.err.size() > update_entry.size() + 1 && state == disk_state::old_with_shadow)
        return "";
    return "no such status and message: " + support::describe(r);
}

// A lock file may stay only when its removal failed, or when the status of
// the lock attempt's file could not be taken right after the link made it the
// lock.
bool may_leave_lock(const std::string& family) { return family == "unlink" || family == "status"; }

// Everything a run that met a failure must have done: end by itself, with a
// status and message that fit the files it leaves, which are safe; no lock
// left (unless may_leave_lock); /etc/group+ left only by a failed rename.
void expect_fitting_end(const quillet_faults::databases& db, const support::run_result& r, bool may_leave_lock,
                        const std::string& context) {
    EXPECT_EQ(r.out, "") << context;
    EXPECT_FALSE(r.timed_out || r.signal) << context << ": " << support::describe(r);
    disk_state state = quillet_faults::expect_safe(db, context);
    EXPECT_EQ(misfit(r, state), "") << context << "\n" << quillet_faults::listing_of_etc();
    if (!may_leave_lock) {
        EXPECT_FALSE(support::exists("/etc/group.lock")) << context;
        EXPECT_FALSE(support::exists("/etc/gshadow.lock")) << context;
    }
    if (support::exists("/etc/group+")) {
        EXPECT_EQ(r.err, quillet_faults::message("can't update group file"))
            << context << ": /etc/group+ stays only when its rename failed";
        EXPECT_EQ(support::read_file("/etc/group+").value_or(""), db.converted)
            << context << ": /etc/group+ left behind holds the complete new contents";
    }
}

struct failing_call {
    const char* family;            // test name
    std::vector<std::string> calls;  // the system calls that do its job
    const char* error;             // errno injected
};

void PrintTo(const failing_call& c, std::ostream* os) { *os << c.family; }

// The superuser retries a lock for up to 14 seconds; any other user fails
// after one attempt, so only its runs meet the lock failures themselves.
constexpr uid_t other_user = 4242;

using failing_call_and_runner = std::tuple<failing_call, bool>;  // true: as the other user

class FailingCall : public ::testing::TestWithParam<failing_call_and_runner> {};

TEST_P(FailingCall, LeavesSafeFilesAndAFittingStatus) {
    REQUIRE_ROOT();
    REQUIRE_STRACE();
    const failing_call& param = std::get<0>(GetParam());
    support::mount_sandbox sandbox;
    sandbox.tmpfs("/etc");
    std::optional<quillet_faults::running_as> user;
    if (std::get<1>(GetParam())) user.emplace(other_user, other_user);
    const quillet_faults::databases db = quillet_faults::small_databases();

    // A clean run under strace numbers the calls of the program itself.
    const quillet_faults::clean_trace clean = quillet_faults::trace_clean_conversion(db);
    ASSERT_FALSE(clean.calls.empty());
    const std::vector<quillet_faults::traced_call>& calls = clean.calls;
    const size_t start = clean.start;

    int exercised = 0;
    std::map<std::string, int> seen_messages;
    for (const std::string& call : param.calls) {
        int before = 0, total = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].name != call) continue;
            ++total;
            if (i < start) ++before;
        }
        if (total == before) continue;
        // N runs from the program's first such call to one past its last,
        // which is the run that goes through untouched.
        for (int n = before + 1; n <= total + 1; ++n) {
            std::string context = call + " number " + std::to_string(n) + " fails with " + param.error;
            quillet_faults::install(db);
            std::string injected_trace;
            std::string rule = call + ":error=" + param.error + ":when=" + std::to_string(n);
            support::run_result r = quillet_faults::run_traced({"-e", "trace=" + call, "-e", "inject=" + rule},
                                                               &injected_trace);
            bool injected = injected_trace.find("(INJECTED)") != std::string::npos;
            EXPECT_EQ(injected, n <= total) << context << ": trace\n" << injected_trace;
            expect_fitting_end(db, r, may_leave_lock(param.family), context);
            ++seen_messages[r.err.empty() ? "(no message, status 0)\n" : r.err];
            if (r.status == 0 && !injected) break;
            quillet_faults::expect_completes(db, context);
            ++exercised;
            if (::testing::Test::HasFailure()) return;  // one broken run tells enough
        }
    }
    // Every family does a job that a conversion cannot do without.
    EXPECT_GT(exercised, 0) << "a conversion makes no " << param.family << " call";
    std::string summary;
    for (const auto& [text, count] : seen_messages) summary += "  " + std::to_string(count) + "x " + text;
    RecordProperty("outcomes", summary);
    printf("%s failures:\n%s", param.family, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCall,
    ::testing::Combine(::testing::Values(failing_call{"read", {"read", "pread64", "readv", "copy_file_range"}, "EIO"},
                      failing_call{"write", {"write", "writev", "pwrite64", "copy_file_range"}, "ENOSPC"},
                      failing_call{"open", {"openat", "open", "creat"}, "EIO"},
                      failing_call{"close", {"close"}, "EIO"},
                      failing_call{"status", {"newfstatat", "fstat", "stat", "lstat", "statx"}, "EIO"},
                      failing_call{"fsync", {"fsync", "fdatasync"}, "EIO"},
                      failing_call{"rename", {"rename", "renameat", "renameat2"}, "EIO"},
                      failing_call{"link", {"link", "linkat"}, "EIO"},
                      failing_call{"unlink", {"unlink", "unlinkat"}, "EIO"},
                      failing_call{"owner_and_mode", {"fchown", "fchmod", "fchownat", "fchmodat"}, "EIO"}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<failing_call_and_runner>& info) {
        // "owner_and_mode" as the other user: "OwnerAndModeAsUser".
        std::string name;
        bool word_start = true;
        for (const char* c = std::get<0>(info.param).family; *c; ++c) {
            if (*c == '_') {
                word_start = true;
                continue;
            }
            name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            word_start = false;
        }
        return name + (std::get<1>(info.param) ? "AsUser" : "AsRoot");
    });

// Databases of several MiB each, in a tmpfs over /etc.
class LargeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        REQUIRE_STRACE();
        sandbox.emplace();
        sandbox->tmpfs("/etc");
        ASSERT_GE(db.group.size(), 9u << 20);
    }

    std::optional<support::mount_sandbox> sandbox;
    const quillet_faults::databases db = quillet_faults::generated_databases(260000);
};

// The backup of a large group file is copied inside the kernel: a copy
// that fails there must fail the write-back and leave the files as they
// were.
TEST_F(LargeFiles, ABackupCopyThatFailsFailsTheWriteBack) {
    for (const char* error : {"EIO", "ENOSPC"}) {
        std::string context = std::string("every copy_file_range fails with ") + error;
        quillet_faults::install(db);
        std::string trace;
        support::run_result r = quillet_faults::run_traced(
            {"-e", "trace=copy_file_range", "-e", std::string("inject=copy_file_range:error=") + error + ":when=1+"},
            &trace);
        EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << context << ": trace\n" << trace;
        EXPECT_EQ(r.status, 3) << context << ": " << support::describe(r);
        EXPECT_EQ(r.err, quillet_faults::message("can't update group file")) << context;
        expect_fitting_end(db, r, false, context);
        EXPECT_FALSE(support::exists("/etc/group+")) << context;
        quillet_faults::expect_completes(db, context);
    }
}

// Memory runs out from one allocation of the conversion on: that brk, mmap
// or mremap and every later one fail.  The run ends by itself with a status
// and message that fit, never by a signal, or succeeds when it needed no more
// memory.
TEST(OutOfMemory, FromAnyAllocationOnEndsWithAFittingStatus) {
    REQUIRE_ROOT();
    REQUIRE_STRACE();
#ifdef BUILT_WITH_SANITIZER
    GTEST_SKIP() << "a sanitizer build's allocator cannot be starved of memory; runs in the normal build";
#endif
    support::mount_sandbox sandbox;
    sandbox.tmpfs("/etc");
    // Enough lines that memory is asked for many times.
    const quillet_faults::databases db = quillet_faults::generated_databases(2000);
    const quillet_faults::clean_trace clean = quillet_faults::trace_clean_conversion(db);
    ASSERT_FALSE(clean.calls.empty());

    const std::vector<std::string> growers = {"brk", "mmap", "mmap2", "mremap"};
    std::map<std::string, int> seen;  // calls of each grower before the one at hand
    std::map<std::string, int> seen_messages;
    int runs = 0;
    for (size_t i = 0; i < clean.calls.size() && runs < 200; ++i) {
        const std::string& name = clean.calls[i].name;
        bool grows = std::find(growers.begin(), growers.end(), name) != growers.end();
        if (grows) ++seen[name];
        if (!grows || i < clean.start) continue;
        std::vector<std::string> args = {"-e", "trace=brk,mmap,mmap2,mremap"};
        for (const std::string& g : growers) {
            int from = seen[g] + (g == name ? 0 : 1);
            // The kernel's brk reports failure by returning an address below
            // the one asked for, not with an error code.
            std::string failure = g == "brk" ? "retval=0" : "error=ENOMEM";
            args.insert(args.end(), {"-e", "inject=" + g + ":" + failure + ":when=" + std::to_string(from) + "+"});
        }
        std::string context = "memory runs out from " + clean.calls[i].line.substr(0, 100);
        quillet_faults::install(db);
        support::run_result r = quillet_faults::run_traced(args, nullptr);
        expect_fitting_end(db, r, false, context);
        ++seen_messages[r.err.empty() ? "(no message, status 0)\n" : r.err];
        quillet_faults::expect_completes(db, context);
        ++runs;
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(runs, 0) << "a conversion asks for no memory";
    std::string summary;
    for (const auto& [text, count] : seen_messages) summary += "  " + std::to_string(count) + "x " + text;
    RecordProperty("outcomes", summary);
    printf("out of memory:\n%s", summary.c_str());
}

}  // namespace
