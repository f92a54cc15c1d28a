// ANNOUNCE as the callee meets it: the banner on a pseudo-terminal byte for
// byte, the choice of terminal from the login records, and the answers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "rallon/harness.h"
#include "support/files.h"

namespace {

using namespace rallon;
using namespace std::chrono_literals;
using rtest::bytes;

// A time zone in which the clock now shows hour:minute and ten seconds.
std::string zone_showing(int hour, int minute) {
    // In a TZ string a positive offset lies west of Greenwich and is subtracted from UTC, so the
    // offset is the UTC time of day less the wanted one. At 12:00:00 UTC, showing 9:05 takes 43200
    // - 32710 = 10490 seconds, which gives RLT+2:54:50. The ten extra seconds leave fifty before
    // the shown minute changes.
    long now = static_cast<long>(std::time(nullptr) % 86400);
    // The remainder of a negative number is negative in C++, so a day is added and the remainder
    // taken again, which gives 0 to 86399.
    long offset = ((now - (hour * 3600 + minute * 60 + 10)) % 86400 + 86400) % 86400;
    // Brings the offset within twelve hours either way. At 10:00:00 UTC, showing 14:30 gives 36000
    // - 52210 = -16210, first wrapped to 70190 and here turned back into -16210, written as
    // RLT-4:30:10.
    if (offset > 43200) offset -= 86400;
    char tz[32];
    long a = offset < 0 ? -offset : offset;
    snprintf(tz, sizeof tz, "RLT%c%ld:%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
    return tz;
}

// Builds the expected text: a bell, a new line, then every line padded with blanks to the longest
// one plus two. With lines of 1 and 40 characters the width is 42, and the short one gets 41
// blanks.
std::string banner(const std::vector<std::string>& lines) {
    std::size_t width = 0;
    for (const auto& l : lines) width = std::max(width, l.size());
    width += 2;
    std::string text = "\a\r\n";
    for (const auto& l : lines) text += l + std::string(width - l.size(), ' ') + "\r\n";
    return text;
}

// Defaults describe one fixed caller. Tests change the pid to be taken for another caller, and the
// id to repeat an announcement with a greater or smaller number.
bytes announce_to(const std::string& callee, const std::string& tty = "", std::uint32_t id = 0,
                  const std::string& caller = "bob", std::int32_t pid = 4242) {
    return rtest::make_request({.type = ANNOUNCE, .id = id, .talk_port = 4000, .pid = pid, .l_user = caller,
                                .r_user = callee, .r_tty = tty});
}

// The next invitation's id tells how many entries were stored before it.
std::uint32_t next_id(rtest::sandbox& s) {
    // The counter is static, so each probe has a pid of its own and is not taken for a repeat of
    // an earlier one. The probe is stored too, so it uses up an id itself; 1 means that nothing
    // was stored before it.
    static std::int32_t pid = 90000;
    auto r = s.exchange(rtest::make_request({.type = LEAVE_INVITE, .pid = pid++, .l_user = "probe"}));
    // No reply gives 0, which the tests that call this do not accept, so a silent daemon fails
    // them.
    return r ? r->id() : 0;
}

TEST(RallonBanner, ShowsCallerHostAndTimeInAlignedLines) {
    REQUIRE_ROOT();
    struct {
        // The hour is shown without a leading zero and in 24-hour form, the minute with two
        // digits.
        int hour, minute;
        const char* shown;
    } times[] = {{9, 5, "9:05"}, {14, 30, "14:30"}};
    for (const auto& t : times) {
        SCOPED_TRACE(t.shown);
        rtest::sandbox s;
        support::pty term = support::open_pty();
        support::write_login_records({{.user = "alice", .line = term.line}});
        s.start({.tz = zone_showing(t.hour, t.minute)});
        auto reply = s.exchange(announce_to("alice"));
        ASSERT_TRUE(reply);
        // The whole reply is compared and not just answer and id, so the bytes that carry neither
        // have to be zero as well.
        EXPECT_EQ(rtest::hex(reply->raw), "01 03 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
        EXPECT_EQ(term.read(), banner({" ", std::string("Message from Rallonix@alpha at ") + t.shown + " ...",
                                       "talk: connection requested by bob@localhost.",
                                       "talk: respond with:  talk bob@localhost", " "}));
    }
}

TEST(RallonBanner, UnprintableBytesShowAsQuestionMarksAndKeepTheColumns) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    support::write_login_records({{.user = "alice", .line = term.line}});
    s.start({.tz = zone_showing(10, 0)});
    // Sent from the other host, so the banner must name beta as the caller's host where the local
    // client gives localhost.
    int remote = s.client_on_beta();
    // The bytes 0x1b and 0xe9 are replaced by question marks, while 0x7f passes through unchanged.
    // One byte stays one byte, so the padding still fits and the right edge lines up.
    auto reply = s.exchange(remote, announce_to("alice", "", 0, "b\x1bo\xe9\x7f"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->answer(), SUCCESS);
    EXPECT_EQ(term.read(), banner({" ", "Message from Rallonix@alpha at 10:00 ...",
                                   "talk: connection requested by b?o?\x7f@beta.", "talk: respond with:  talk b?o?\x7f@beta",
                                   " "}));
}

// The system allows host names of 64 characters; the banner has room for 63.
TEST(RallonBanner, ShowsAHostNameOfUpTo63CharactersAndCutsALongerOne) {
    REQUIRE_ROOT();
    // The names have 59 + 4 = 63 and 60 + 4 = 64 characters. The longer one loses its last
    // character and is shown ending in ".or".
    const std::string name63 = std::string(59, 'n') + ".org", name64 = std::string(60, 'n') + ".org";
    struct {
        std::string host, shown;
    } names[] = {{name63, name63}, {name64, name64.substr(0, 63)}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.host.size());
        rtest::sandbox s;
        support::pty term = support::open_pty();
        support::write_login_records({{.user = "alice", .line = term.line}});
        s.start({.hostname = n.host, .tz = zone_showing(10, 0)});
        auto reply = s.exchange(announce_to("alice"));
        ASSERT_TRUE(reply) << s.log->dump();
        EXPECT_EQ(reply->answer(), SUCCESS);
        EXPECT_EQ(term.read(), banner({" ", std::string("Message from Rallonix@") + n.shown + " at 10:00 ...",
                                       "talk: connection requested by bob@localhost.",
                                       "talk: respond with:  talk bob@localhost", " "}));
    }
}

// A super-server or a shell may hand the daemon SIGCHLD ignored, under which
// the system reaps children by itself.
TEST(RallonAnnounce, RingsAndAnswersWhenStartedWithChildSignalsIgnored) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    support::write_login_records({{.user = "alice", .line = term.line}});
    // An ignored signal stays ignored across exec. With SIGCHLD ignored, waiting for a child ends
    // in ECHILD, and a failed wait is answered as a failed announcement, so the daemon cannot
    // simply keep the setting it was started with.
    s.start({.extra_in_child = [] { return signal(SIGCHLD, SIG_IGN) != SIG_ERR; }});
    for (std::uint32_t id : {0u, 5u}) {  // a new announcement, then one that rings again
        SCOPED_TRACE(id);
        auto reply = s.exchange(announce_to("alice", "", id));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->answer(), SUCCESS) << s.log->dump();
        EXPECT_NE(term.read().find("Message from Rallonix@alpha"), std::string::npos);
    }
    // Neither round may leave a message in the log, such as the warning about a failed wait.
    EXPECT_TRUE(s.log->collect_for(200ms).empty()) << s.log->dump();
}

TEST(RallonAnnounce, CalleeWhoIsNotLoggedInIsNotHereAndNothingIsStored) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    // Each record uses the one open terminal, so a banner sent by mistake would be seen there. The
    // record of alice is of a session that has ended, dave has none, and the twelve-character name
    // is answered as not here although a record carries it.
    support::write_login_records({{.user = "carol", .line = term.line},
                                  {.type = DEAD_PROCESS, .user = "alice", .line = term.line},
                                  {.user = "abcdefghijkl", .line = term.line}});
    s.start();
    for (const char* callee : {"alice", "abcdefghijkl", "dave"}) {
        SCOPED_TRACE(callee);
        auto reply = s.exchange(announce_to(callee));
        ASSERT_TRUE(reply);
        EXPECT_EQ(rtest::hex(reply->raw), "01 03 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    }
    // Silence can only be shown by waiting, so the read is given 300 ms to catch a late banner.
    EXPECT_EQ(term.read(300ms), "");
    EXPECT_EQ(next_id(s), 1u);
}

TEST(RallonAnnounce, TerminalsThatRefuseMessagesAreDeniedAndNothingIsStored) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    // Two terminals, so that the daemon has to go past the first refusal and find that the second
    // one refuses too.
    support::pty a = support::open_pty(), b = support::open_pty();
    a.allow_messages(false);
    b.allow_messages(false);
    support::write_login_records({{.user = "alice", .line = a.line}, {.user = "alice", .line = b.line}});
    s.start();
    auto reply = s.exchange(announce_to("alice"));
    ASSERT_TRUE(reply);
    // The id in the reply stays 0, since no terminal was chosen and no entry made. Naming such a
    // terminal in the request is different: the entry is then stored and its id returned.
    EXPECT_EQ(rtest::hex(reply->raw), "01 03 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(a.read(300ms) + b.read(100ms), "");
    EXPECT_EQ(next_id(s), 1u);
}

struct choice_case {
    const char* name;
    // Per terminal, in login-record order: messages on, access time offset.
    std::vector<std::pair<bool, int>> terminals;
    int requested;  // index of the terminal named in r_tty, -1 none, -2 one not logged in
    int rung;       // index of the terminal that shows the banner, -1 none
    int answer;
};

TEST(RallonAnnounce, TheTerminalIsChosenByAccessTimeAmongThoseThatAcceptMessages) {
    REQUIRE_ROOT();
    // The offsets are seconds relative to now, so the greatest is the latest access: of -100, -10
    // and -50 the second terminal wins. A terminal named in the request skips the comparison, even
    // if another was used later, and is not exchanged for another when it refuses messages.
    std::vector<choice_case> cases = {
        {"latest access wins", {{true, -100}, {true, -10}, {true, -50}}, -1, 1, SUCCESS},
        {"equal times: first record wins", {{true, -20}, {true, -20}}, -1, 0, SUCCESS},
        {"messages off are passed over", {{true, -100}, {false, -1}}, -1, 0, SUCCESS},
        {"named terminal is used as it is", {{true, -1}, {true, -100}}, 1, 1, SUCCESS},
        {"named terminal with messages off is denied", {{true, -1}, {false, -100}}, 1, -1, PERMISSION_DENIED},
        {"a name not logged in is replaced", {{true, -100}, {true, -5}}, -2, 1, SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtest::sandbox s;
        std::vector<support::pty> terms;
        std::vector<support::login_record> records;
        // Read once for each case, so that equal offsets give exactly equal access times and the
        // tie is a real one.
        std::time_t now = std::time(nullptr);
        for (const auto& [on, age] : c.terminals) {
            terms.push_back(support::open_pty());
            terms.back().allow_messages(on);
            terms.back().set_access_time(now + age);
            records.push_back({.user = "alice", .line = terms.back().line});
        }
        support::write_login_records(records);
        // The -d option makes the daemon write the debug log that is searched at the end of the
        // case.
        s.start({.args = {"-d"}});
        // No record carries pts/77, so that name counts as not logged in; without a request the
        // field stays empty.
        std::string tty = c.requested >= 0 ? terms[static_cast<std::size_t>(c.requested)].line
                          : c.requested == -2 ? "pts/77" : "";
        auto reply = s.exchange(announce_to("alice", tty));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->answer(), c.answer);
        for (std::size_t i = 0; i < terms.size(); ++i) {
            // The terminal that should ring gets up to two seconds to show the banner. The others
            // have to be waited out in full, so they get just 200 ms.
            std::string got = terms[i].read(static_cast<int>(i) == c.rung ? 2000ms : 200ms);
            if (static_cast<int>(i) == c.rung)
                EXPECT_NE(got.find("talk: connection requested by bob@localhost."), std::string::npos) << i;
            else
                EXPECT_EQ(got, "") << "terminal " << i;
        }
        if (c.rung >= 0) {
            // The chosen terminal replaced the request's r_tty.
            std::string chosen = terms[static_cast<std::size_t>(c.rung)].line;
            EXPECT_NE(s.debug_log().find("find_request: ANNOUNCE: id 0, l_user bob, r_user alice, r_tty " + chosen +
                                         "\n"),
                      std::string::npos)
                << s.debug_log();
        }
    }
}

TEST(RallonAnnounce, ATerminalNameTooLongForTheRequestIsPassedOver) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty shorter = support::open_pty(), longer = support::open_pty();
    std::time_t now = std::time(nullptr);
    // The terminal with the long name has the later access time and would win if its name fitted;
    // the banner on the other one shows that it was passed over.
    shorter.set_access_time(now - 100);
    longer.set_access_time(now);
    // Sixteen characters: one more than r_tty holds.
    ASSERT_EQ(symlink(longer.path.c_str(), "/dev/tty-sixteen-long"), 0);
    support::write_login_records({{.user = "alice", .line = "tty-sixteen-long"}, {.user = "alice", .line = shorter.line},
                                  {.user = "erin", .line = "tty-sixteen-long"}});
    s.start();
    auto reply = s.exchange(announce_to("alice"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->answer(), SUCCESS);
    EXPECT_NE(shorter.read().find("connection requested by bob@localhost."), std::string::npos);
    EXPECT_EQ(longer.read(200ms), "");
    // This user has no other terminal, so once the long name is passed over none is left, and the
    // answer is the same as for terminals that refuse messages.
    auto only_long = s.exchange(announce_to("erin"));
    ASSERT_TRUE(only_long);
    EXPECT_EQ(only_long->answer(), PERMISSION_DENIED);
    EXPECT_EQ(longer.read(200ms), "");
}

TEST(RallonAnnounce, AMissingTerminalFails) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::write_login_records({{.user = "alice", .line = "pts/99"}});
    s.start();
    // A named terminal is taken without a look at its device, so the entry is stored first and the
    // failure comes with the ring. The reply therefore carries the id 1 along with the failure.
    auto reply = s.exchange(announce_to("alice", "pts/99"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(rtest::hex(reply->raw), "01 03 02 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    // Without the name the record's terminal cannot be inspected at all.
    auto unnamed = s.exchange(announce_to("alice", "", 0, "bob", 1));
    ASSERT_TRUE(unnamed);
    // The request without a name used pid 1, which keeps it apart from the entry left by the first
    // one.
    EXPECT_EQ(unnamed->answer(), PERMISSION_DENIED);
}

TEST(RallonAnnounce, ARepeatRingsOnlyWithAGreaterId) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    support::write_login_records({{.user = "alice", .line = term.line}});
    s.start();
    auto first = s.exchange(announce_to("alice", "", 0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->answer(), SUCCESS);
    EXPECT_EQ(first->id(), 1u);
    EXPECT_NE(term.read(), "");
    // The stored entry has id 1. Neither 0 nor 1 is greater, so both are answered with success and
    // the old id, and the terminal stays quiet.
    for (std::uint32_t id : {0u, 1u}) {
        auto repeat = s.exchange(announce_to("alice", "", id));
        ASSERT_TRUE(repeat);
        EXPECT_EQ(rtest::hex(repeat->raw), "01 03 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
        EXPECT_EQ(term.read(300ms), "") << "a repeat with id " << id << " rings again";
    }
    // The real clients open with id 0xffffffff: greater than any stored id.
    auto again = s.exchange(announce_to("alice", "", 0xffffffffu));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->answer(), SUCCESS);
    // Ringing again gives the entry a new id, 2 in place of 1.
    EXPECT_EQ(again->id(), 2u);
    EXPECT_NE(term.read(), "");
    // Another pid is another caller, even with the same names, so id 0 rings here and a new entry
    // gets id 3.
    auto other_caller = s.exchange(announce_to("alice", "", 0, "bob", 999));
    ASSERT_TRUE(other_caller);
    EXPECT_EQ(other_caller->id(), 3u);
    EXPECT_NE(term.read(), "");
}

TEST(RallonAnnounce, AFailedRingStaysStoredAndItsRepeatIsNotRungAgain) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    term.allow_messages(false);
    support::write_login_records({{.user = "alice", .line = term.line}});
    s.start();
    // The terminal is named on purpose: the refusal then comes at the ring, after the entry was
    // stored, and the reply has id 1. Without the name, nothing would be stored.
    auto first = s.exchange(announce_to("alice", term.line, 0));
    ASSERT_TRUE(first);
    EXPECT_EQ(rtest::hex(first->raw), "01 03 04 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    // Messages are allowed again before the repeat, so the silence below comes from the id rule
    // and not from the terminal.
    term.allow_messages(true);
    auto repeat = s.exchange(announce_to("alice", term.line, 0));
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->answer(), SUCCESS);
    EXPECT_EQ(repeat->id(), 1u);
    EXPECT_EQ(term.read(300ms), "");
}

TEST(RallonAnnounce, AFailedWaitIsLoggedAndAnsweredFailed) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    support::write_login_records({{.user = "alice", .line = term.line}});
    // Makes the daemon's wait4 calls fail with ECHILD while the child is forked and rings as
    // usual. This separates a failed wait from a failed ring.
    s.start({.extra_in_child = rtest::refuse_call(__NR_wait4, std::nullopt, ECHILD)});
    auto reply = s.exchange(announce_to("alice"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(rtest::hex(reply->raw), "01 03 02 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "announce: wait: No child processes"));
    EXPECT_NE(term.read(), "") << "the child rang all the same";
}

TEST(RallonAnnounce, AChildEndedByASignalIsAnsweredFailed) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    support::write_login_records({{.user = "alice", .line = term.line}});
    // Output stopped: the banner's write blocks, and the daemon waits.
    ASSERT_EQ(tcflow(term.slave, TCOOFF), 0);
    s.start();
    // Sending and receiving are separate steps here, because the child has to be killed between
    // the request and its reply.
    int sock = s.default_client();
    ASSERT_TRUE(s.send(sock, announce_to("alice")));
    pid_t child = s.announcing_child();
    ASSERT_GT(child, 0);
    // The reply depends on how the child ends, so none may arrive while the child is blocked in
    // its write.
    EXPECT_FALSE(s.receive(sock, 300ms)) << "answered while the banner is still being written";
    // A child killed by a signal has no exit code of its own. The daemon must not read its wait
    // status as a success.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    auto reply = s.receive(sock, 5000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(rtest::hex(reply->raw), "01 03 02 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
    tcflow(term.slave, TCOON);
}

}  // namespace
