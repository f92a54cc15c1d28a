// The sandbox helpers themselves: if these break, every program's tests lie.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/mount_sandbox.h"
#include "support/process.h"

namespace {

TEST(Run, PassesArgv0StdinAndCollectsBothStreams) {
    support::run_spec spec;
    spec.path = "/bin/sh";
    spec.argv = {"custom-name", "-c", "echo \"$0\"; cat; echo err >&2; exit 3"};
    spec.stdin_data = std::string(200000, 'x');
    auto r = support::run(spec);
    EXPECT_EQ(r.status, 3) << support::describe(r);
    EXPECT_EQ(r.out, "custom-name\n" + std::string(200000, 'x'));
    EXPECT_EQ(r.err, "err\n");
}

TEST(Run, KillsAChildThatOverstaysItsTimeout) {
    support::run_spec spec;
    spec.path = "/bin/sleep";
    spec.argv = {"sleep", "30"};
    spec.timeout = std::chrono::milliseconds(200);
    auto r = support::run(spec);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
}

// A program in a directory that only root may search (a build tree cloned
// under /root) runs as another user from its copy, which goes away after.
TEST(ProgramCopy, RunsAsAnotherUserWhereTheOriginalCannot) {
    REQUIRE_ROOT();
    support::temp_dir closed;  // mode 0700
    support::copy_program("/bin/true", closed / "true");
    auto run_as_nobody = [](const std::string& path) {
        return support::run({.path = path, .groups = std::vector<gid_t>{}, .rgid = 65534, .egid = 65534,
                             .ruid = 65534, .euid = 65534});
    };
    auto original = run_as_nobody(closed / "true");
    ASSERT_EQ(original.status, 127) << "nobody reaches the original: " << support::describe(original);
    std::string copied;
    {
        support::program_copy copy(closed / "true");
        copied = copy.path;
        auto r = run_as_nobody(copy.path);
        EXPECT_EQ(r.status, 0) << support::describe(r);
    }
    EXPECT_FALSE(support::exists(copied.substr(0, copied.rfind('/'))));
}

TEST(MountSandbox, TmpfsOverEtcIsPrivateAndGoesAway) {
    REQUIRE_ROOT();
    const std::string probe = "/etc/orvane-sandbox-probe";
    ASSERT_FALSE(support::exists(probe));
    {
        support::mount_sandbox sb;
        sb.tmpfs("/etc");
        support::write_file(probe, "inside\n");
        auto r = support::run({.path = "/bin/cat", .argv = {"cat", probe}});
        EXPECT_EQ(r.out, "inside\n");
        EXPECT_FALSE(support::exists("/etc/passwd"));
    }
    EXPECT_FALSE(support::exists(probe));
    EXPECT_TRUE(support::exists("/etc/passwd"));
}

}  // namespace

namespace {

// A mount point that the system lacks is made only where the sandbox's own
// files live: a missing /etc/hosts is an error, never a new file on the
// real system.
TEST(MountSandbox, MakesNoMountPointOnTheRealSystem) {
    REQUIRE_ROOT();
    support::temp_dir outside;
    support::write_file(outside / "hosts", "127.0.0.1 localhost\n");
    for (const std::string target : {"/etc/orvane-missing-file", "/etc/orvane-missing-dir/hosts"}) {
        {
            support::mount_sandbox sb;
            EXPECT_THROW(sb.bind(outside / "hosts", target), std::runtime_error) << target;
        }
        EXPECT_FALSE(support::exists(target)) << target;
        unlink(target.c_str());  // should the check fail, the system gets its /etc back

    }
    support::mount_sandbox sb;
    sb.tmpfs("/etc");
    sb.bind(outside / "hosts", "/etc/hosts-made-in-the-tmpfs");
    EXPECT_EQ(support::read_file("/etc/hosts-made-in-the-tmpfs"), "127.0.0.1 localhost\n");
}

TEST(Run, HandsDescriptorsToTheChildAtChosenNumbers) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    support::run_spec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", "echo handed >&0; echo five >&5"};
    spec.fds = {{p[1], 0}, {p[1], 5}};
    auto r = support::run(spec);
    close(p[1]);
    char buf[64] = {};
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    EXPECT_EQ(r.status, 0) << support::describe(r);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "handed\nfive\n");
}

}  // namespace
