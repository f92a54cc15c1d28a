// The superuser waits for a held lock: up to 15 attempts a second apart.
#include <unistd.h>

#include <thread>

#include "quillet/command_fixture.h"

namespace quillet_command {
namespace {

using support::read_file;
using support::write_file;

// The two files differ in the password, x here and pw in the shadow file, so a finished merge
// shows as staff:pw:50: and an untouched group file still has its x.
constexpr char group_file[] = "staff:x:50:\n";
constexpr char gshadow_file[] = "staff:pw::\n";

TEST_F(Command, TheSuperuserWaitsForALiveLockThenGivesUp) {
    write_file("/etc/group", group_file);
    write_file("/etc/gshadow", gshadow_file);
    // The lock names this test's own process, which lives through the whole run, so the lock
    // cannot pass for one left behind by a dead process.
    write_file("/etc/group.lock", lock_naming(getpid()));
    auto [r, elapsed] = run();
    EXPECT_EQ(r.status, 5) << support::describe(r);
    EXPECT_EQ(r.err, message("can't lock group file"));
    // Fifteen attempts have fourteen pauses of a second between them, about 14000 ms. The lower
    // bound allows half a second of timing slack, the upper one a slow machine.
    EXPECT_GE(elapsed.count(), 13500) << "15 attempts take 14 seconds";
    EXPECT_LT(elapsed.count(), 45000);
    // A run that gives up must leave the other holder's lock in place, byte for byte.
    EXPECT_EQ(read_file("/etc/group.lock").value(), lock_naming(getpid()));
    EXPECT_EQ(read_file("/etc/group").value(), group_file);
}

TEST_F(Command, TheSuperuserTakesALockThatIsGivenUpMeanwhile) {
    write_file("/etc/group", group_file);
    write_file("/etc/gshadow", gshadow_file);
    write_file("/etc/gshadow.lock", lock_naming(getpid()));
    // Started by hand instead of through run(), because the lock has to be removed while the
    // program is still waiting.
    support::run_spec spec;
    spec.path = support::program_path("quillet");
    spec.argv = {"quillet"};
    auto running = support::start(spec);
    // Long enough for several attempts and far short of the 14 seconds after which the program
    // gives up. The wait of 0 ms that follows merely polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(running.wait_exit(std::chrono::milliseconds(0))) << "did not wait for the lock";
    unlink("/etc/gshadow.lock");
    auto r = running.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << support::describe(*r);
    EXPECT_EQ(read_file("/etc/group").value(), "staff:pw:50:\n");
    EXPECT_FALSE(support::exists("/etc/gshadow"));
}

class LockNamingNoProcess : public Command, public ::testing::WithParamInterface<std::string> {};

TEST_P(LockNamingNoProcess, MakesEveryAttemptOfTheSuperuserFail) {
    write_file("/etc/group", group_file);
    write_file("/etc/gshadow", gshadow_file);
    write_file("/etc/gshadow.lock", GetParam());
    auto [r, elapsed] = run();
    EXPECT_EQ(r.status, 5) << support::describe(r);
    EXPECT_EQ(r.err, message("can't lock shadow group file"));
    EXPECT_GE(elapsed.count(), 13500);
    EXPECT_EQ(read_file("/etc/gshadow.lock").value(), GetParam());
    // The message names the shadow file, so the group lock was no obstacle; a lock taken on the
    // way must be released again.
    EXPECT_FALSE(support::exists("/etc/group.lock"));
    EXPECT_EQ(read_file("/etc/group").value(), group_file);
}

std::string contents_name(const ::testing::TestParamInfo<std::string>& info) {
    static const char* const names[] = {"Empty", "Zero", "Garbage"};
    return names[info.index];
}

// The explicit length 2 keeps the NUL byte, which a plain literal conversion would cut off.
INSTANTIATE_TEST_SUITE_P(Contents, LockNamingNoProcess,
                         ::testing::Values(std::string(), std::string("0\0", 2), std::string("garbage\n")),
                         contents_name);

}  // namespace
}  // namespace quillet_command
