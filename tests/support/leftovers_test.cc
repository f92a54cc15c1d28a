// A test that fails leaves nothing behind.  This binary runs itself as the
// test that fails: with LEFTOVERS_FAIL=HOW it has one test, which makes two
// hosts joined by veth, a daemon inside one of them, a mount sandbox with a
// tmpfs, a process in the sandbox, a child and a temporary directory, and
// then fails HOW: a failed assertion, an exception, exit() or SIGKILL (as
// from the suite's timeout).  The outer test checks that the namespaces'
// names and mounts, the processes and the directory are gone.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/files.h"
#include "support/leftovers.h"
#include "support/mount_sandbox.h"
#include "support/netns.h"
#include "support/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* fail_variable = "LEFTOVERS_FAIL";

// The inner test.  What it made goes to stdout, one "kind value" a line.
void make_everything_then_fail(const std::string& how) {
    support::host_pair hosts("10.66.0.1", "10.66.0.2");
    support::temp_dir dir;
    // A daemon that nobody waits for, as a super-server's child would be.
    ASSERT_EQ(hosts.a.exec("/bin/sh -c 'sleep 600 </dev/null >/dev/null 2>&1 & echo $! >" + dir / "daemon" + "'"), 0);
    support::background child = support::start({.path = "/bin/sleep", .argv = {"sleep", "600"}});
    support::mount_sandbox sandbox;
    sandbox.tmpfs(dir / "mnt");
    // A shell in the sandbox whose own child stays when it is ended.
    support::background in_sandbox = support::start(
        {.path = "/bin/sh", .argv = {"sh", "-c", "sleep 600 </dev/null >/dev/null & echo $!; exec sleep 600"}});
    ASSERT_TRUE(support::wait_until(
        [&] {
            in_sandbox.drain();
            return in_sandbox.out.find('\n') != std::string::npos;
        },
        10s));

    printf("netns %s\nnetns %s\n", hosts.a.name.c_str(), hosts.b.name.c_str());
    printf("pid %s", support::read_file(dir / "daemon").value_or("").c_str());
    printf("pid %s", in_sandbox.out.c_str());
    printf("pid %d\npid %d\n", child.pid, in_sandbox.pid);
    printf("dir %s\n", dir.path.c_str());
    printf("guardian %d\n", support::guardian_pid());
    fflush(stdout);

    if (how == "assertion") FAIL() << "failing on purpose";
    if (how == "exception") throw std::runtime_error("failing on purpose");
    if (how == "exit") exit(3);
    if (how == "kill") raise(SIGKILL);
}

// Gone, or a zombie that holds nothing.
bool process_gone(pid_t pid) {
    auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    size_t at = stat->rfind(") ");
    return at != std::string::npos && stat->compare(at + 2, 1, "Z") == 0;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0)
            found.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
        at = end + 1;
    }
    return found;
}

TEST(Leftovers, ATestThatFailsLeavesNothingBehind) {
    REQUIRE_ROOT();
    for (const char* how : {"assertion", "exception", "exit", "kill"}) {
        SCOPED_TRACE(how);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(fail_variable) + "=" + how);
        auto r = support::run({.path = "/proc/self/exe", .argv = {"leftovers_test"}, .env = env, .timeout = 60s});
        EXPECT_TRUE(r.status > 0 || r.signal == SIGKILL) << support::describe(r);

        auto guardian = lines_starting(r.out, "guardian ");
        ASSERT_EQ(guardian.size(), 1u) << support::describe(r);
        pid_t guardian_pid = static_cast<pid_t>(atol(guardian[0].c_str()));
        ASSERT_TRUE(support::wait_until([&] { return process_gone(guardian_pid); }, 30s))
            << "the guardian did not finish\n" << support::describe(r);

        auto mounts = support::read_file("/proc/self/mountinfo").value_or("");
        auto names = lines_starting(r.out, "netns ");
        EXPECT_EQ(names.size(), 2u) << support::describe(r);
        for (const auto& name : names) {
            EXPECT_FALSE(support::exists("/run/netns/" + name)) << name << " stayed";
            EXPECT_EQ(mounts.find("/run/netns/" + name + " "), std::string::npos) << name << " is still mounted";
        }
        auto pids = lines_starting(r.out, "pid ");
        EXPECT_EQ(pids.size(), 4u) << support::describe(r);
        for (const auto& pid : pids)
            EXPECT_TRUE(process_gone(static_cast<pid_t>(atol(pid.c_str())))) << "process " << pid << " stayed";
        for (const auto& dir : lines_starting(r.out, "dir "))
            EXPECT_FALSE(support::exists(dir)) << dir << " stayed";
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (const char* how = getenv(fail_variable)) {
        // Only the test that fails, and only when asked for.
        testing::GTEST_FLAG(filter) = "Fails.*";
        testing::RegisterTest("Fails", "OnPurpose", nullptr, nullptr, __FILE__, __LINE__,
                              [how]() -> testing::Test* {
                                  struct fails : testing::Test {
                                      std::string how;
                                      explicit fails(std::string h) : how(std::move(h)) {}
                                      void TestBody() override { make_everything_then_fail(how); }
                                  };
                                  return new fails(how);
                              });
    }
    return RUN_ALL_TESTS();
}
