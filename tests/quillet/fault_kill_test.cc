// A conversion killed with SIGKILL part-way: before each of its system calls
// (strace delivers the signal), and at moments spread over the conversion of
// a large file.  Whatever the moment, /etc/group is the complete old or new
// file, no password is lost, and a following run completes the conversion.
// A power loss cannot be staged here; for it the order of the durable steps
// is read from a trace instead.
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quillet/fault_fixture.h"
#include "support/files.h"
#include "support/mount_sandbox.h"
#include "support/process.h"

namespace {

using quillet_faults::disk_state;

std::string summary_of(const std::map<disk_state, int>& states) {
    std::string s;
    for (const auto& [state, count] : states) s += std::to_string(count) + "x " + quillet_faults::name_of(state) + "; ";
    return s;
}

// Enough groups that the file is read and written in many pieces.
constexpr int traced_groups = 2000;
// More calls than this and only every so many reads and writes are taken;
// every other call is always taken.
constexpr size_t all_calls_limit = 400;

TEST(Killed, BeforeAnySystemCallLeavesSafeFiles) {
    REQUIRE_ROOT();
    REQUIRE_STRACE();
    support::mount_sandbox sandbox;
    sandbox.tmpfs("/etc");
    const quillet_faults::databases db = quillet_faults::generated_databases(traced_groups);

    const quillet_faults::clean_trace clean = quillet_faults::trace_clean_conversion(db);
    ASSERT_FALSE(clean.calls.empty());
    const std::vector<quillet_faults::traced_call>& calls = clean.calls;
    const size_t start = clean.start;

    size_t stride = 1;
    if (calls.size() - start > all_calls_limit) stride = (calls.size() - start) / all_calls_limit + 1;
    std::map<std::string, int> seen;  // occurrences so far of each call
    std::map<disk_state, int> states;
    for (size_t i = 0; i < start; ++i) ++seen[calls[i].name];
    int kills = 0;
    for (size_t i = start; i < calls.size(); ++i) {
        const std::string& name = calls[i].name;
        int occurrence = ++seen[name];
        bool bulk = name == "read" || name == "write";
        if (bulk && (i - start) % stride != 0) continue;
        std::string context = "killed before " + calls[i].line.substr(0, 120);
        quillet_faults::install(db);
        support::run_result r = quillet_faults::run_traced(
            {"-e", "trace=" + name, "-e", "inject=" + name + ":signal=KILL:when=" + std::to_string(occurrence)},
            nullptr);
        EXPECT_EQ(r.signal, SIGKILL) << context << ": " << support::describe(r);
        ++states[quillet_faults::expect_safe(db, context)];
        quillet_faults::expect_completes(db, context);
        ++kills;
        if (::testing::Test::HasFailure()) return;
    }
    RecordProperty("states", summary_of(states));
    printf("%d kills of a conversion of %d groups: %s\n", kills, traced_groups, summary_of(states).c_str());
    // A kill before the rename leaves the old file, one after it the new.
    EXPECT_GT(states[disk_state::old_with_shadow], 0);
    EXPECT_GT(states[disk_state::new_with_shadow], 0);
}

constexpr int large_groups = 100000;
constexpr int moments = 40;

TEST(Killed, AtMomentsSpreadOverALargeConversionLeavesSafeFiles) {
    REQUIRE_ROOT();
    support::mount_sandbox sandbox;
    sandbox.tmpfs("/etc");
    const quillet_faults::databases db = quillet_faults::generated_databases(large_groups);

    quillet_faults::install(db);
    auto began = std::chrono::steady_clock::now();
    support::run_result clean = quillet_faults::run_quillet();
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(clean.status, 0) << support::describe(clean);
    ASSERT_EQ(quillet_faults::expect_safe(db, "clean run"), disk_state::new_without_shadow);

    std::map<disk_state, int> states;
    for (int i = 0; i < moments; ++i) {
        // From the start of the program to a little past its usual end.
        auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(took * 1.2 * i / moments);
        std::string context = "killed " + std::to_string(delay.count() / 1000) + " us after the start";
        quillet_faults::install(db);
        support::background run = support::start(quillet_faults::quillet_spec());
        std::this_thread::sleep_for(delay);
        kill(run.pid, SIGKILL);
        std::optional<support::run_result> r = run.wait_exit(std::chrono::seconds(30));
        ASSERT_TRUE(r.has_value()) << context << ": did not end";
        if (r->signal == 0) {
            EXPECT_EQ(r->status, 0) << context << ": " << support::describe(*r);
        }
        ++states[quillet_faults::expect_safe(db, context)];
        quillet_faults::expect_completes(db, context);
        if (::testing::Test::HasFailure()) return;
    }
    RecordProperty("states", summary_of(states));
    printf("%d kills of a conversion of %d groups (a clean run took %lld ms): %s\n", moments, large_groups,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
           summary_of(states).c_str());
}

// Index of the first call at or after from whose line holds every one of the
// texts, or calls.size().
size_t find_call(const std::vector<quillet_faults::traced_call>& calls, size_t from,
                 const std::vector<std::string>& names, const std::vector<std::string>& texts) {
    for (size_t i = from; i < calls.size(); ++i) {
        bool named = false;
        for (const std::string& n : names) named = named || calls[i].name == n;
        bool holds = named;
        for (const std::string& t : texts) holds = holds && calls[i].line.find(t) != std::string::npos;
        if (holds) return i;
    }
    return calls.size();
}

// One conversion of small databases in a tmpfs /etc, traced with the paths
// of its descriptors, for the tests of what reaches the disk in which order.
struct Durability : ::testing::Test {
    void SetUp() override {
        REQUIRE_ROOT();
        REQUIRE_STRACE();
        sandbox.emplace();
        sandbox->tmpfs("/etc");
        quillet_faults::install(quillet_faults::small_databases());
        support::run_result r = quillet_faults::run_traced({"-y"}, &trace);  // -y: descriptors with their paths
        ASSERT_EQ(r.status, 0) << support::describe(r);
        calls = quillet_faults::parse_trace(trace);
    }
    std::optional<support::mount_sandbox> sandbox;
    std::string trace;
    std::vector<quillet_faults::traced_call> calls;
    const std::vector<std::string> syncs = {"fsync", "fdatasync"};
};

// After a power loss the disk holds what was synced.  The new file must be on
// disk before it replaces the old one, and the replacement must be on disk
// before /etc/gshadow goes, so that no moment leaves the passwords in neither.
TEST_F(Durability, NewFileAndItsRenameReachTheDiskBeforeGshadowGoes) {

    size_t rename = find_call(calls, 0, {"rename", "renameat", "renameat2"}, {"\"/etc/group+\"", "\"/etc/group\""});
    ASSERT_LT(rename, calls.size()) << "no rename of /etc/group+ over /etc/group:\n" << trace;
    size_t file_sync = find_call(calls, 0, syncs, {"</etc/group+>"});
    EXPECT_LT(file_sync, rename) << "/etc/group+ must be synced before its rename:\n" << trace;
    size_t dir_sync = find_call(calls, rename, syncs, {"</etc>"});
    ASSERT_LT(dir_sync, calls.size()) << "/etc is not synced after the rename:\n" << trace;
    size_t removal = find_call(calls, 0, {"unlink", "unlinkat"}, {"\"/etc/gshadow\""});
    ASSERT_LT(removal, calls.size()) << "/etc/gshadow is not removed:\n" << trace;
    EXPECT_LT(dir_sync, removal) << "/etc must be synced between the rename and the removal of /etc/gshadow:\n"
                                 << trace;
}

// A lock left by a power cut must name its owner, so that the next run finds
// it dead and breaks it: the lock's contents reach the disk before the link
// that makes them the lock.  Whenever the new /etc/group is in place the old
// one must be safe in the backup: its bytes and its name reach the disk
// before the rename.
TEST_F(Durability, LockContentsAndBackupReachTheDiskBeforeTheyAreReliedOn) {

    for (const std::string file : {"/etc/group", "/etc/gshadow"}) {
        size_t link = find_call(calls, 0, {"link", "linkat"}, {"\"" + file + ".lock\""});
        ASSERT_LT(link, calls.size()) << "no link to " << file << ".lock:\n" << trace;
        size_t sync = find_call(calls, 0, syncs, {"<" + file + "."});
        EXPECT_LT(sync, link) << "the lock attempt of " << file << " must be synced before its link:\n" << trace;
    }
    size_t rename = find_call(calls, 0, {"rename", "renameat", "renameat2"}, {"\"/etc/group+\"", "\"/etc/group\""});
    ASSERT_LT(rename, calls.size()) << "no rename of /etc/group+ over /etc/group:\n" << trace;
    size_t backup_sync = find_call(calls, 0, syncs, {"</etc/group->"});
    ASSERT_LT(backup_sync, rename) << "/etc/group- must be synced before the rename:\n" << trace;
    size_t dir_sync = find_call(calls, backup_sync, syncs, {"</etc>"});
    EXPECT_LT(dir_sync, rename) << "/etc must be synced between the backup's sync and the rename:\n" << trace;
}

}  // namespace
