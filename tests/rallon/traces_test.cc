// The debug log (-d) and the packet trace (-p), line for line.
#include <syslog.h>

#include <gtest/gtest.h>

#include "rallon/harness.h"
#include "support/files.h"

namespace {

using namespace rallon;
using namespace std::chrono_literals;
using rtest::bytes;

// With no entries to walk, the trace is just the request, the search and the answer. An empty
// r_tty still leaves the blank before the newline.
TEST(RallonDebugLog, ALookUpInAnEmptyTableWritesThreeLines) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start({.args = {"-d"}});
    ASSERT_TRUE(s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "bob", .r_user = "alice"})));
    EXPECT_EQ(s.debug_log(),
              "process_request: LOOK_UP: id 0, l_user bob, r_user alice, r_tty \n"
              "find_match: LOOK_UP: id 0, l_user bob, r_user alice, r_tty \n"
              "process_request: LOOK_UP <-- NOT_HERE, id 0\n");
    EXPECT_EQ(s.packet_log(), "");
}

TEST(RallonDebugLog, TableStepsAndLoginRecordsAreTraced) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    // Carol's record comes first so that the search for alice has one to pass over: the log shows
    // "alice!=carol" before "alice==alice".
    support::write_login_records({{.user = "carol", .line = term.line}, {.user = "alice", .line = term.line}});
    s.start({.args = {"-d"}});
    // A failed ASSERT_TRUE returns from the lambda only, so the failure is recorded but the
    // requests after it are still sent.
    auto send = [&](const rtest::request_fields& f) { ASSERT_TRUE(s.exchange(rtest::make_request(f))); };
    send({.type = LEAVE_INVITE, .pid = 1, .l_user = "bob", .r_user = "alice"});
    send({.type = LEAVE_INVITE, .pid = 2, .l_user = "carol", .r_user = "alice"});
    // The walk logs each entry it visits, newest first: id 2 is passed over before id 1 matches.
    send({.type = LOOK_UP, .l_user = "alice", .r_user = "bob"});
    send({.type = DELETE, .id = 1, .l_user = "x", .r_user = "y"});
    // An unknown type is logged by number and still answered. The id 0x01020304 prints as
    // 16909060, l_user is cut to 11 characters and r_tty to 15.
    send({.type = 4, .id = 0x01020304, .l_user = "abcdefghijkl", .r_tty = "0123456789abcdefXYZ"});
    // The id 9 sent here is not kept: the answer carries 3, the next after 2, although 1 was freed
    // by the DELETE. The empty r_tty is filled from alice's login record before find_request logs
    // it.
    send({.type = ANNOUNCE, .id = 9, .pid = 3, .l_user = "bob", .r_user = "alice"});
    const std::string t = term.line;
    EXPECT_EQ(s.debug_log(),
              "process_request: LEAVE_INVITE: id 0, l_user bob, r_user alice, r_tty \n"
              "find_request: LEAVE_INVITE: id 0, l_user bob, r_user alice, r_tty \n"
              "process_request: LEAVE_INVITE <-- SUCCESS, id 1\n"
              "process_request: LEAVE_INVITE: id 0, l_user carol, r_user alice, r_tty \n"
              "find_request: LEAVE_INVITE: id 0, l_user carol, r_user alice, r_tty \n"
              ": LEAVE_INVITE: id 1, l_user bob, r_user alice, r_tty \n"
              "process_request: LEAVE_INVITE <-- SUCCESS, id 2\n"
              "process_request: LOOK_UP: id 0, l_user alice, r_user bob, r_tty \n"
              "find_match: LOOK_UP: id 0, l_user alice, r_user bob, r_tty \n"
              ": LEAVE_INVITE: id 2, l_user carol, r_user alice, r_tty \n"
              ": LEAVE_INVITE: id 1, l_user bob, r_user alice, r_tty \n"
              "process_request: LOOK_UP <-- SUCCESS, id 1\n"
              "process_request: DELETE: id 1, l_user x, r_user y, r_tty \n"
              "delete_invite(1)\n"
              ": LEAVE_INVITE: id 2, l_user carol, r_user alice, r_tty \n"
              "deleteit: LEAVE_INVITE: id 1, l_user bob, r_user alice, r_tty \n"
              "process_request: DELETE <-- SUCCESS, id 0\n"
              "process_request: type 4: id 16909060, l_user abcdefghijk, r_user alice, r_tty 0123456789abcde\n"
              "process_request: type 4 <-- UNKNOWN_REQUEST, id 0\n"
              "process_request: ANNOUNCE: id 9, l_user bob, r_user alice, r_tty \n"
              "utmp: alice!=carol\n"
              "utmp: alice==alice\n"
              "find_request: ANNOUNCE: id 9, l_user bob, r_user alice, r_tty " + t + "\n"
              ": LEAVE_INVITE: id 2, l_user carol, r_user alice, r_tty \n"
              "process_request: ANNOUNCE <-- SUCCESS, id 3\n");
}

TEST(RallonDebugLog, AMissingLogFileIsReportedAndNeverCreated) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start({.args = {"-d", "-p"}, .create_debug_log = false, .create_packet_log = false});
    EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "/var/log/rallon.log: No such file or directory"));
    EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "/var/log/rallon.packets: No such file or directory"));
    // One request for each trace: this one would write to the debug log, the 85-byte one below to
    // the packet trace. Both must be answered, and must come before the checks that no file has
    // appeared.
    ASSERT_TRUE(s.exchange(rtest::make_request({.type = LOOK_UP})));
    ASSERT_TRUE(s.exchange(bytes(85, 1)));
    EXPECT_FALSE(support::exists("/var/log/rallon.log"));
    EXPECT_FALSE(support::exists("/var/log/rallon.packets"));
}

TEST(RallonPacketTrace, UnintelligibleDatagramsAreDumpedTwentyFourBytesALine) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start({.args = {"-p"}});
    bytes odd(85);
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<std::uint8_t>(i);
    // The version has to be 1, since a datagram with a bad version is not dumped.
    odd[0] = 1;
    odd[84] = 0xff;
    bytes big(200, 0xab);
    big[0] = 1;
    // Marks the last byte expected in the dump: of the 200 sent, only the first 168, seven full
    // lines, are written.
    big[167] = 0xcd;
    ASSERT_TRUE(s.exchange(odd));
    ASSERT_TRUE(s.exchange(big));
    ASSERT_TRUE(s.exchange(rtest::make_request({.type = LOOK_UP})));  // intelligible: not dumped
    ASSERT_TRUE(s.exchange(bytes(85, 2)));                            // bad version: not dumped
    // Builds one dump line for bytes from up to, but not including, to. The newline comes first,
    // so each datagram's dump needs a final one added after its last line.
    auto line = [](std::size_t from, std::size_t to, const bytes& b) {
        std::string l = "\n    ";
        char two[4];
        for (std::size_t i = from; i < to; ++i) {
            snprintf(two, sizeof two, "%02x ", b[i]);
            l += two;
        }
        return l;
    };
    // The number in brackets is the address read as a little-endian integer: 127 + 1 * 16777216 =
    // 16777343. The 85 bytes fill three lines of 24 and leave 13 for the fourth.
    std::string expected = "From: 127.0.0.1 [16777343]" + line(0, 24, odd) + line(24, 48, odd) + line(48, 72, odd) +
                           line(72, 85, odd) + "\n";
    expected += "From: 127.0.0.1 [16777343]";
    for (std::size_t i = 0; i < 168; i += 24) expected += line(i, i + 24, big);
    expected += "\n";
    EXPECT_EQ(s.packet_log(), expected);
    // These two check the expected text itself, so that a slip in the line helper cannot go
    // unnoticed: odd starts 01 01 02 and ends with byte 83, 53 in hex, then the ff marker.
    EXPECT_NE(expected.find("\n    01 01 02"), std::string::npos);
    EXPECT_NE(expected.find("53 ff \n"), std::string::npos);
    EXPECT_EQ(s.debug_log(), "") << "the debug log is off";
}

}  // namespace
