// The system-log collector, the login-record writer and the pseudo-terminal
// helpers: the daemon tests judge the daemon by what these report.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/files.h"
#include "support/login_records.h"
#include "support/mount_sandbox.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/syslog_collector.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;

std::string readlink_target(const std::string& path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink() writes no NUL, so the length has to come from n. An error gives an empty string,
    // which matches no expected target.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The number in angle brackets is facility * 8 + level: 28 is 3 * 8 + 4, and 13 is 1 * 8 + 5. A
// missing pid reads as 0 and a missing tag as empty, and colons after the tag stay in the message.
TEST(ParseSyslog, SplitsPriorityTagPidAndText) {
    struct row {
        const char* datagram;
        int facility, level;
        const char* tag;
        pid_t pid;
        const char* message;
    } rows[] = {
        {"<28>Dec 20 04:51:49 rallon[1234]: x: bad dns", 3, 4, "rallon", 1234, "x: bad dns"},
        {"<27>Jan  2 00:00:00 rallon[7]: chdir: /dev/: No such file", 3, 3, "rallon", 7,
         "chdir: /dev/: No such file"},
        {"<13>probe: no pid: here", 1, 5, "probe", 0, "no pid: here"},
        {"<30>just text", 3, 6, "", 0, "just text"},
    };
    for (const auto& r : rows) {
        auto l = support::parse_syslog(r.datagram);
        ASSERT_TRUE(l) << r.datagram;
        EXPECT_EQ(l->facility, r.facility) << r.datagram;
        EXPECT_EQ(l->level, r.level) << r.datagram;
        EXPECT_EQ(l->tag, r.tag) << r.datagram;
        EXPECT_EQ(l->pid, r.pid) << r.datagram;
        EXPECT_EQ(l->message, r.message) << r.datagram;
    }
    EXPECT_FALSE(support::parse_syslog("no priority"));
}

// A child that logs through syslog(3) as a daemon does.
pid_t log_from_child(int count) {
    // The child sends count warnings and then one error, count + 1 messages in all. It leaves
    // through _exit() so that the exit handlers and stdio buffers copied from the test process do
    // not run or flush twice.
    pid_t pid = fork();
    if (pid == 0) {
        openlog("probe", LOG_PID, LOG_DAEMON);
        for (int i = 0; i < count; ++i) syslog(LOG_WARNING, "message %d", i);
        syslog(LOG_ERR, "last");
        _exit(0);
    }
    return pid;
}

bool exits_within(pid_t pid, std::chrono::milliseconds timeout) {
    int ws;
    // With WNOHANG, waitpid() returns 0 while the child runs and its pid once it has ended. That
    // call also reaps it, so after true the pid must not be waited for again.
    bool done = support::wait_until([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, timeout);
    if (!done) {
        // SIGKILL cannot be caught or ignored, so the blocking wait that follows ends and no
        // zombie stays behind.
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
    }
    return done;
}

TEST(SyslogCollector, GathersDevLogWithoutBlockingTheLogger) {
    REQUIRE_ROOT();
    // The order matters: /dev must be private before the collector starts, or its socket would not
    // be in the /dev that the child sees.
    support::mount_sandbox sb;
    support::private_dev(sb);
    support::syslog_collector log;
    // Far more than a unix socket queues: the logger must not wait for the test.
    pid_t child = log_from_child(3000);
    ASSERT_TRUE(exits_within(child, 20s)) << "the logging child blocked";
    // Datagrams on a unix socket keep their order, so once "last" is here the warnings before it
    // are too, and lines() can be checked at once.
    auto last = log.wait_for_message("last");
    ASSERT_TRUE(last) << log.dump();
    EXPECT_EQ(last->tag, "probe");
    EXPECT_EQ(last->pid, child);
    // LOG_DAEMON is defined already shifted left by three bits (24), while the parsed facility is
    // the bare number 3.
    EXPECT_EQ(last->facility, LOG_DAEMON >> 3);
    EXPECT_EQ(last->level, LOG_ERR);
    auto lines = log.lines();
    // 3000 warnings, at indexes 0 to 2999, and "last" at index 3000.
    ASSERT_EQ(lines.size(), 3001u);
    EXPECT_EQ(lines[2999].message, "message 2999");
    EXPECT_EQ(lines[2999].level, LOG_WARNING);
    log.clear();
    EXPECT_TRUE(log.lines().empty());
    // The earlier "last" must not match again, so this call is expected to use up its whole
    // timeout, which is why it is short.
    EXPECT_FALSE(log.wait_for_message("last", 50ms));
}

TEST(SyslogCollector, RemovesOnlyItsOwnSocketFile) {
    support::temp_dir dir;
    std::string path = dir / "log";
    {
        // The inner scope ends the collector while dir still exists, so a missing file is the
        // collector's doing and not the directory's removal.
        support::syslog_collector log(path);
        EXPECT_EQ(support::inspect(path).type, static_cast<mode_t>(S_IFSOCK));
    }
    EXPECT_FALSE(support::exists(path));
}

TEST(LoginRecords, ReadBackInOrderThroughTheCLibrary) {
    REQUIRE_ROOT();
    support::mount_sandbox sb;
    support::private_login_records(sb);
    // Exactly fills ut_user, the case where the field holds no terminating NUL.
    const std::string long_user(32, 'u');
    support::write_login_records({
        {.user = "alice", .line = "pts/3", .host = "beta"},
        {.type = LOGIN_PROCESS, .user = "LOGIN", .line = "tty1"},
        {.user = long_user, .line = "pts/12"},
    });
    support::append_login_record({.user = "bob", .line = "pts/4"});

    // getutent() returns a pointer to static storage that the next call may overwrite, so each
    // record is copied.
    std::vector<struct utmp> got;
    setutent();
    while (struct utmp* u = getutent()) got.push_back(*u);
    endutent();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].ut_type, USER_PROCESS);
    EXPECT_STREQ(got[0].ut_user, "alice");
    EXPECT_STREQ(got[0].ut_line, "pts/3");
    EXPECT_STREQ(got[0].ut_host, "beta");
    EXPECT_EQ(got[1].ut_type, LOGIN_PROCESS);
    // Compared by the field's size, since a string comparison would run past the 32 bytes into the
    // next field.
    EXPECT_EQ(std::string(got[2].ut_user, sizeof got[2].ut_user), long_user);
    EXPECT_STREQ(got[3].ut_user, "bob");
}

TEST(LoginRecords, NetworkNamespacesStayUsableUnderThePrivateRun) {
    REQUIRE_ROOT();
    // Made before the sandbox, so its entry under /run/netns exists when the tmpfs covers /run. It
    // is also destroyed after the sandbox, back in the mounts where it was made.
    support::netns host("lr");
    support::mount_sandbox sb;
    support::private_login_records(sb);
    EXPECT_EQ(host.exec("true"), 0);
    EXPECT_EQ(support::inspect(support::login_records_path).size, 0);
}

TEST(Pty, SlaveBytesArriveUnchangedAtTheMaster) {
    REQUIRE_ROOT();
    support::mount_sandbox sb;
    support::private_dev(sb);
    support::pty a = support::open_pty();
    support::pty b = support::open_pty();
    EXPECT_EQ(a.line, "pts/0");  // a fresh devpts instance numbers from 0
    EXPECT_EQ(b.line, "pts/1");
    EXPECT_EQ(a.path, "/dev/pts/0");
    EXPECT_EQ(readlink_target("/dev/ptmx"), "pts/ptmx");

    // The way a daemon writes to a user's terminal: path under /dev, write only.
    int fd = open("/dev//pts/1", O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0) << strerror(errno);
    // The bare "\n" at the end is the telling byte: a terminal with output processing on would
    // deliver it as "\r\n".
    const std::string text = "\a\r\n line\r\nx\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(b.read(), text);
    // Nothing may leak to the other terminal; an empty result costs the full 50 ms.
    EXPECT_EQ(a.read(50ms), "");

    ASSERT_EQ(write(a.slave, "one two", 7), 7);
    std::string got;
    EXPECT_TRUE(a.read_until(got, "two"));

    // The && makes the count depend on /dev/null being writable, and the 4 on /dev/zero being
    // readable. Both would fail on a tmpfs mounted without device access.
    auto r = support::run({.path = "/bin/sh", .argv = {"sh", "-c", "echo x >/dev/null && head -c 4 /dev/zero | wc -c"}});
    EXPECT_EQ(r.out, "4\n") << support::describe(r);
}

TEST(Pty, ModeOwnerAndAccessTimeAreTheTests) {
    REQUIRE_ROOT();
    support::mount_sandbox sb;
    support::private_dev(sb);
    support::pty p = support::open_pty();
    // Turned off first because the devpts is mounted with mode=0620, where the group-write bit
    // starts out set.
    p.allow_messages(false);
    EXPECT_EQ(support::inspect(p.path).mode & 020, 0u);
    p.allow_messages(true);
    EXPECT_EQ(support::inspect(p.path).mode & 020, 020u);
    p.set_mode(0600);
    EXPECT_EQ(support::inspect(p.path).mode, 0600u);
    p.set_owner(1234, 5);
    EXPECT_EQ(support::inspect(p.path).uid, 1234u);
    EXPECT_EQ(support::inspect(p.path).gid, 5u);
    auto before = support::inspect(p.path).mtime;
    p.set_access_time(1000000);
    auto after = support::inspect(p.path);
    EXPECT_EQ(after.atime.tv_sec, 1000000);
    EXPECT_EQ(after.mtime.tv_sec, before.tv_sec);
}

TEST(Tmux, PanesRunOnTerminalsAndShowWhatIsTyped) {
    REQUIRE_ROOT();
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_FAIL() << "tmux is missing: scripts/test.sh installs it";
    support::temp_dir dir;
    // Declared after dir, so the sandbox ends first and dir is removed from the test's original
    // namespace.
    support::mount_sandbox sb;  // the panes' terminals come from a devpts of our own
    support::private_dev(sb);
    pid_t server_pid;
    {
        support::tmux_server tmux(dir / "tmux", {"PATH=/usr/bin:/bin", "TERM=screen", "HOME=/tmp"});
        // Copied out because the tmux object is gone when the pid is checked at the end.
        server_pid = tmux.server.pid;
        std::string a = tmux.new_pane("tty; exec cat");
        std::string b = tmux.new_pane("echo right; exec cat");
        EXPECT_NE(a, b);
        std::string tty = tmux.pane_tty(a);
        EXPECT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;
        // Each terminal has its final size already: a resize that came
        // later would reach a program in the middle of its work.
        for (const auto& pane : {a, b}) {
            int fd = open(tmux.pane_tty(pane).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
            winsize ws{};
            // A failed open becomes -1 here, so it fails the check without calling ioctl().
            EXPECT_EQ(fd >= 0 ? ioctl(fd, TIOCGWINSZ, &ws) : -1, 0) << pane;
            if (fd >= 0) close(fd);
            // Columns come first, as in "80x24", and the newline is the one that tmux prints after
            // the message.
            EXPECT_EQ(std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row) + "\n",
                      tmux.command({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"}))
                << pane;
        }
        EXPECT_TRUE(tmux.wait_for(a, tty, 5s)) << tmux.screen(a);
        tmux.type(a, "typed words");
        std::string screen;
        // The words show twice: once as the terminal's echo of the typing and once as cat's
        // output, which proves that the line reached the program.
        EXPECT_TRUE(tmux.wait_for(a, "typed words\ntyped words", 5s, &screen)) << screen;
        EXPECT_TRUE(tmux.wait_for(b, "right", 5s)) << tmux.screen(b);
        EXPECT_GT(tmux.pane_pid(a), 0);
    }
    // Signal 0 only tests whether the pid exists. An unreaped zombie would still count, so the
    // server must be both ended and waited for.
    EXPECT_NE(kill(server_pid, 0), 0) << "the tmux server outlived its owner";
}

}  // namespace
