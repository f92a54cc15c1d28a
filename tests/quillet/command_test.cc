// The quillet command end to end: the conversion, what it leaves on disk,
// and every message and exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <utility>

#include "quillet/command_fixture.h"
#include "quillet/fault_fixture.h"

namespace quillet_command {
namespace {

using support::exists;
using support::inspect;
using support::read_file;
using support::write_file;
using names = std::vector<std::string>;

constexpr gid_t shadow_gid = 42;

const std::string group_before =
    "root:x:0:\n"
    "staff:x:50:alice,bob\n"
    "own:secret:51:\n"          // a password of its own stays
    "empty:x:52:\n"             // the empty shadow password is copied
    "nopass:x:53:\n"            // no shadow record: keeps the x
    "badshadow:x:54:\n"         // its shadow line does not parse
    "almost:x1:55:\n"           // not exactly "x"
    "blank::56:\n"
    "upper:X:57:\n"
    "# a comment\n"
    "+nisgroup\n"
    "-minus:x:58:\n"
    "dup:x:60:\n"
    "dup:x:61:carol\n"          // two lines of one name: both are converted
    "broken:x\n"
    "cont:x:70:alice,\\\n"      // continued on the next physical line
    "bob\n"
    "zeros:x:0071x:dave";       // no final newline
const std::string gshadow_before =
    "root:*::\n"
    "staff:$6$salt$hash:root:alice\n"
    "own:shadowpw::\n"
    "empty:::\n"
    "badshadow:pw:adm\n"
    "almost:pw2::\n"
    "blank:pw3::\n"
    "upper:pw4::\n"
    "-minus:pw5::\n"
    "dup:dpw::\n"
    "cont:cpw:a:b\n"
    "zeros:zpw::\n"
    "ghost:gpw::\n";            // no such group: lost with the file
const std::string group_after =
    "root:*:0:\n"
    "staff:$6$salt$hash:50:alice,bob\n"
    "own:secret:51:\n"
    "empty::52:\n"
    "nopass:x:53:\n"
    "badshadow:x:54:\n"
    "almost:x1:55:\n"
    "blank::56:\n"
    "upper:X:57:\n"
    "# a comment\n"
    "+nisgroup\n"
    "-minus:x:58:\n"
    "dup:dpw:60:\n"
    "dup:dpw:61:carol\n"
    "broken:x\n"
    "cont:cpw:70:alice,bob\n"
    "zeros:zpw:71:dave\n";

void install(const std::string& group = group_before, const std::string& gshadow = gshadow_before) {
    write_file("/etc/group", group, 0644, 0, shadow_gid);
    write_file("/etc/gshadow", gshadow, 0640, 0, shadow_gid);
}

TEST_F(Command, FoldsTheShadowPasswordsIntoTheGroupFile) {
    install();
    auto old = inspect("/etc/group");
    auto [r, elapsed] = run();
    ASSERT_EQ(r.status, 0) << support::describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    auto now = inspect("/etc/group");
    EXPECT_EQ(now.content, group_after);
    EXPECT_EQ(now.mode, 0644u);
    EXPECT_EQ(now.uid, 0u);
    EXPECT_EQ(now.gid, shadow_gid);
    EXPECT_NE(now.ino, old.ino);
    auto backup = inspect("/etc/group-");
    EXPECT_EQ(backup.content, group_before);
    EXPECT_EQ(backup.mode, 0600u);
    EXPECT_EQ(backup.mtime.tv_sec, old.mtime.tv_sec);
    EXPECT_EQ(backup.mtime.tv_nsec, old.mtime.tv_nsec);
    EXPECT_EQ(etc_names(), (names{"group", "group-"}));
}

// A backslash and newline that end a file, alone on their line or several
// such lines in a row, continue onto nothing: no line comes of them, and no
// empty line is added to the converted file.
TEST_F(Command, BackslashLinesThatEndTheFileAddNoLine) {
    for (const std::string tail : {"\\\n", "\\\n\\\n"}) {
        SCOPED_TRACE(tail.size() / 2);
        install("a:x:1:\n" + tail, "a:apw::\n" + tail);
        auto [r, elapsed] = run();
        ASSERT_EQ(r.status, 0) << support::describe(r);
        EXPECT_EQ(read_file("/etc/group").value(), "a:apw:1:\n");
        EXPECT_EQ(read_file("/etc/group-").value(), "a:x:1:\n" + tail);
    }
}

// Every argument vector but the plain command is answered before any file
// is looked at: the databases keep their bytes, modes, inodes and times (set
// back far enough that a read would move the access time), and no lock,
// backup or temporary file appears.  The usage line names the program as
// invoked.
const struct argument_case {
    const char* argv0;
    std::vector<std::string> args;
    int status;  // 0: the help on stdout; 2: the usage line on stderr
} argument_cases[] = {
    {"quillet", {"--help"}, 0},
    {"/usr/sbin/quillet", {"--help"}, 0},
    {"quillet", {"-h"}, 2},
    {"quillet", {"--"}, 2},
    {"quillet", {""}, 2},
    {"quillet", {"-"}, 2},
    {"quillet", {"/mnt/image"}, 2},
    {"quillet", {"--root", "/mnt/image"}, 2},
    {"quillet", {"--hel"}, 2},
    {"quillet", {"--help="}, 2},
    {"quillet", {"--HELP"}, 2},
    {"quillet", {"--help", "--help"}, 2},
    {"quillet", {"--help", ""}, 2},
    {"quillet", {"--", "--help"}, 2},
    {"quillet", {"-v", "--help"}, 2},
    {"./some name", {"-x"}, 2},
};

std::string shown(const argument_case& c) {
    std::string line = c.argv0;
    for (const auto& arg : c.args) line += " '" + arg + "'";
    return line;
}

TEST_F(Command, ArgumentsAreAnsweredWithoutTouchingAFile) {
    install();
    const auto group = inspect("/etc/group");
    const auto gshadow = inspect("/etc/gshadow");
    // Reading the files here moves their access times too, so they are set
    // back before every run and looked at before the files are read.
    const timespec long_ago[2] = {{time(nullptr) - 3 * 86400, 0}, {time(nullptr) - 3 * 86400, 0}};
    for (const auto& c : argument_cases) {
        for (const char* path : {"/etc/group", "/etc/gshadow"}) ASSERT_EQ(utimensat(AT_FDCWD, path, long_ago, 0), 0);
        SCOPED_TRACE(shown(c));
        const std::string usage = "Usage: " + std::string(c.argv0) + "\n";
        auto [r, elapsed] = run(c.args, c.argv0);
        EXPECT_EQ(r.status, c.status) << support::describe(r);
        if (c.status == 0) {
            EXPECT_EQ(r.out, usage + "Fold the shadow group passwords back into the group file and delete the "
                                     "shadow group file.\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, usage);
        }
        for (const auto& [path, before] : {std::pair{"/etc/group", group}, std::pair{"/etc/gshadow", gshadow}}) {
            struct stat times {};
            ASSERT_EQ(stat(path, &times), 0) << path;
            EXPECT_EQ(times.st_atim.tv_sec, long_ago[0].tv_sec) << path << " was read";
            EXPECT_EQ(times.st_mtim.tv_sec, long_ago[1].tv_sec) << path;
            auto now = inspect(path);
            EXPECT_EQ(now.content, before.content) << path;
            EXPECT_EQ(now.mode, before.mode) << path;
            EXPECT_EQ(now.uid, before.uid) << path;
            EXPECT_EQ(now.gid, before.gid) << path;
            EXPECT_EQ(now.ino, before.ino) << path;
        }
        EXPECT_EQ(etc_names(), (names{"group", "gshadow"}));
    }
}

// Not even the existence test of the shadow group file is made: no system
// call of the run names either database.
TEST_F(Command, ArgumentsAreAnsweredWithoutASystemCallOnTheDatabases) {
    REQUIRE_STRACE();
    install();
    for (const auto& c : argument_cases) {
        SCOPED_TRACE(shown(c));
        std::string trace;
        auto r = quillet_faults::run_traced({}, &trace, c.args);
        EXPECT_EQ(r.status, c.status) << support::describe(r);
        EXPECT_EQ(trace.find("/etc/g"), std::string::npos) << trace;
    }
}

TEST_F(Command, WithoutAShadowFileThereIsNothingToDo) {
    write_file("/etc/group", group_before);
    auto old = inspect("/etc/group");
    auto [r, elapsed] = run();
    EXPECT_EQ(r.status, 0) << support::describe(r);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(etc_names(), names{"group"});
    EXPECT_EQ(inspect("/etc/group").ino, old.ino);
    EXPECT_EQ(inspect("/etc/group").content, group_before);
}

TEST_F(Command, WhenNoGroupQualifiesOnlyTheShadowFileGoes) {
    install("own:secret:1:\nnopass:x:2:\n", "own:pw::\nother:pw::\n");
    auto old = inspect("/etc/group");
    auto [r, elapsed] = run();
    EXPECT_EQ(r.status, 0) << support::describe(r);
    EXPECT_EQ(r.err, "");
    auto now = inspect("/etc/group");
    EXPECT_EQ(now.ino, old.ino);
    EXPECT_EQ(now.mtime.tv_nsec, old.mtime.tv_nsec);
    EXPECT_EQ(etc_names(), names{"group"});
}

TEST_F(Command, BinaryAndMalformedLinesSurviveByteForByte) {
    std::mt19937 random(7);
    std::string junk;
    for (int i = 0; i < 5000; ++i) {
        char c = static_cast<char>(random() % 256);
        junk += c == '\n' || c == '\\' ? '\0' : c;
        if (i % 700 == 699) junk += '\n';
    }
    if (junk[0] == '+' || junk[0] == '-') junk[0] = '\0';
    const std::string long_line = "long:" + std::string(50000, 'L');
    std::string group = junk + "\n" + long_line + "\nstaff:x:50:\n" + std::string("nul\0:x:1:\n", 10);
    install(group, "staff:pw::\n" + std::string("\0\xff\n", 3));
    auto [r, elapsed] = run();
    ASSERT_EQ(r.status, 0) << support::describe(r);
    EXPECT_EQ(read_file("/etc/group").value(),
              junk + "\n" + long_line + "\nstaff:pw:50:\n" + std::string("nul\0:x:1:\n", 10));
    EXPECT_EQ(read_file("/etc/group-").value(), group);
}

TEST_F(Command, MessagesNameTheProgramAsInvoked) {
    // A group file that is missing cannot be opened.
    write_file("/etc/gshadow", gshadow_before);
    for (const char* argv0 : {"quillet", "/usr/sbin/quillet", "./some name"}) {
        auto [r, elapsed] = run({}, argv0);
        EXPECT_EQ(r.status, 1) << support::describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message("can't open group file", argv0));
    }
    EXPECT_EQ(etc_names(), names{"gshadow"});
}

TEST_F(Command, AShadowFileThatCannotBeOpenedStopsTheRun) {
    write_file("/etc/group", group_before);
    ASSERT_EQ(mkdir("/etc/gshadow", 0755), 0);
    auto [r, elapsed] = run();
    EXPECT_EQ(r.status, 1) << support::describe(r);
    EXPECT_EQ(r.err, message("can't open shadow group file"));
    EXPECT_EQ(read_file("/etc/group").value(), group_before);
    EXPECT_EQ(etc_names(), (names{"group", "gshadow"}));
}

TEST_F(Command, AWriteBackThatRunsOutOfSpaceChangesNothing) {
    // The tmpfs holds the group file and its backup, but not the new file
    // too: files of a few sizes, so that the new file runs out of space at
    // its final flush or in the middle of its writes.
    const struct {
        const char* tmpfs;
        size_t group_size;
    } cases[] = {{"mode=0755,size=256k", 110000}, {"mode=0755,size=8m", 3600000}, {"mode=0755,size=24m", 9500000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpfs);
        sandbox.reset();
        enter(c.tmpfs);
        std::string group;
        for (int i = 0; group.size() < c.group_size; ++i)
            group += "group" + std::to_string(i) + ":x:" + std::to_string(i) + ":\n";
        std::string gshadow = "group1:pw::\n";
        install(group, gshadow);
        auto old = inspect("/etc/group");
        auto [r, elapsed] = run();
        EXPECT_EQ(r.status, 3) << support::describe(r);
        EXPECT_EQ(r.err, message("can't update group file"));
        auto now = inspect("/etc/group");
        EXPECT_EQ(now.ino, old.ino);
        EXPECT_EQ(now.content, group);
        EXPECT_EQ(read_file("/etc/gshadow").value(), gshadow);
        EXPECT_FALSE(exists("/etc/group+"));
        EXPECT_FALSE(exists("/etc/group.lock"));
        EXPECT_FALSE(exists("/etc/gshadow.lock"));
    }
}

TEST_F(Command, AShadowFileThatCannotBeDeletedIsReported) {
    // A file mounted over /etc/gshadow can be read but not unlinked.
    support::temp_dir outside;
    write_file(outside / "gshadow", gshadow_before);
    write_file("/etc/group", group_before);
    sandbox->bind(outside / "gshadow", "/etc/gshadow");
    auto [r, elapsed] = run();
    EXPECT_EQ(r.status, 3) << support::describe(r);
    EXPECT_EQ(r.err, message("can't delete shadow group file"));
    EXPECT_EQ(read_file("/etc/group").value(), group_after);
    EXPECT_EQ(read_file("/etc/gshadow").value(), gshadow_before);
    EXPECT_EQ(etc_names(), (names{"group", "group-", "gshadow"}));
}

TEST_F(Command, ARunAfterAFailedDeleteFinishesTheJob) {
    // The passwords are in the group file already; a second run finds no
    // "x" left to fill and only deletes the shadow file.
    install(group_after, gshadow_before);
    auto [r, elapsed] = run();
    EXPECT_EQ(r.status, 0) << support::describe(r);
    EXPECT_EQ(read_file("/etc/group").value(), group_after);
    EXPECT_EQ(etc_names(), names{"group"});
}

TEST_F(Command, AStaleLockIsBrokenAndTheRunGoesOn) {
    install();
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    write_file("/etc/group.lock", lock_naming(dead), 0600);
    write_file("/etc/gshadow.lock", lock_naming(dead), 0600);
    auto [r, elapsed] = run();
    EXPECT_EQ(r.status, 0) << support::describe(r);
    EXPECT_EQ(read_file("/etc/group").value(), group_after);
    EXPECT_EQ(etc_names(), (names{"group", "group-"}));
}

// Other users get one attempt and no pause.  As nobody the group file
// must be writable; /etc is open to all so that lock attempts can be made.
class AsAnotherUser : public Command {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        enter("mode=0777");
        write_file("/etc/group", group_before, 0666);
        write_file("/etc/gshadow", gshadow_before, 0666);
    }
};

TEST_F(AsAnotherUser, ALiveGroupLockFailsAtOnce) {
    write_file("/etc/group.lock", lock_naming(getpid()), 0666);
    auto [r, elapsed] = run({}, "quillet", nobody);
    EXPECT_EQ(r.status, 5) << support::describe(r);
    EXPECT_EQ(r.err, message("can't lock group file"));
    EXPECT_LT(elapsed.count(), 900) << "a user other than root must not wait";
    EXPECT_EQ(read_file("/etc/group.lock").value(), lock_naming(getpid()));
    EXPECT_EQ(etc_names(), (names{"group", "group.lock", "gshadow"}));
}

TEST_F(AsAnotherUser, ALiveShadowLockReleasesTheGroupLock) {
    write_file("/etc/gshadow.lock", lock_naming(getpid()), 0666);
    auto [r, elapsed] = run({}, "quillet", nobody);
    EXPECT_EQ(r.status, 5) << support::describe(r);
    EXPECT_EQ(r.err, message("can't lock shadow group file"));
    EXPECT_LT(elapsed.count(), 900);
    EXPECT_EQ(read_file("/etc/group").value(), group_before);
    EXPECT_EQ(etc_names(), (names{"group", "gshadow", "gshadow.lock"}));
}

TEST_F(AsAnotherUser, LockFilesNamingNoProcessFailAtOnce) {
    for (const std::string& contents : {std::string(), std::string("0\0", 2), std::string("garbage")}) {
        SCOPED_TRACE("lock holding \"" + contents + "\"");
        write_file("/etc/group.lock", contents, 0666);
        auto [r, elapsed] = run({}, "quillet", nobody);
        EXPECT_EQ(r.status, 5) << support::describe(r);
        EXPECT_EQ(r.err, message("can't lock group file"));
        EXPECT_EQ(read_file("/etc/group.lock").value(), contents);
    }
    EXPECT_EQ(read_file("/etc/group").value(), group_before);
}

TEST_F(AsAnotherUser, WithoutWriteAccessToEtcTheLockFails) {
    ASSERT_EQ(chmod("/etc", 0755), 0);
    auto [r, elapsed] = run({}, "quillet", nobody);
    EXPECT_EQ(r.status, 5) << support::describe(r);
    EXPECT_EQ(r.err, message("can't lock group file"));
    EXPECT_EQ(etc_names(), (names{"group", "gshadow"}));
}

TEST_F(AsAnotherUser, ConvertsFilesThatTheUserOwns) {
    write_file("/etc/group", group_before, 0664, nobody, nobody);
    auto [r, elapsed] = run({}, "quillet", nobody);
    EXPECT_EQ(r.status, 0) << support::describe(r);
    EXPECT_EQ(read_file("/etc/group").value(), group_after);
    EXPECT_EQ(inspect("/etc/group").uid, nobody);
    EXPECT_EQ(inspect("/etc/group").mode, 0664u);
    EXPECT_EQ(inspect("/etc/group-").uid, nobody);
    EXPECT_EQ(etc_names(), (names{"group", "group-"}));
}

TEST_F(AsAnotherUser, ANewFileThatCannotTakeTheOldOwnerIsNotInstalled) {
    // The group file is root's: nobody cannot hand the new file to root.
    auto [r, elapsed] = run({}, "quillet", nobody);
    EXPECT_EQ(r.status, 3) << support::describe(r);
    EXPECT_EQ(r.err, message("can't update group file"));
    EXPECT_EQ(read_file("/etc/group").value(), group_before);
    EXPECT_EQ(inspect("/etc/group").uid, 0u);
    EXPECT_EQ(etc_names(), (names{"group", "group-", "gshadow"}));
}

}  // namespace
}  // namespace quillet_command
