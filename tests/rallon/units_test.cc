// The daemon's pure parts on their own: the wire layout, the repairs, the
// name tables, the id counter, the table's searches and expiry, and the
// banner's layout.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "rallon/announce.h"
#include "rallon/banner.h"
#include "rallon/harness.h"
#include "rallon/print.h"
#include "rallon/repairs.h"
#include "rallon/table.h"
#include "rallon/talk.h"

namespace {

using namespace rallon;

// The fields get unlike bytes, such as 01 02 03 04 for the id, so a wrong offset or byte order
// shows in the decoded value. The pid of -2 checks that the sign survives.
TEST(RallonWire, RequestFieldsSitAtTheirOffsets) {
    rtest::bytes wire = rtest::make_request({.type = ANNOUNCE, .id = 0x01020304, .talk_host = "10.1.2.3",
                                             .talk_port = 0x1234, .pid = -2, .l_user = "bob",
                                             .r_user = "alice", .r_tty = "pts/7", .filler = "ABCDEFGH"});
    talk_request r = decode_request(std::span<const std::uint8_t, TALK_REQUEST_SIZE>(wire.data(), 84));
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.type, ANNOUNCE);
    EXPECT_EQ(r.id, 0x01020304u);
    EXPECT_EQ(r.caller_pid, -2);
    EXPECT_EQ(0, std::memcmp(r.talk_addr.port, "\x12\x34", 2));
    EXPECT_EQ(0, std::memcmp(r.talk_addr.address, "\x0a\x01\x02\x03", 4));
    EXPECT_EQ(0, std::memcmp(r.talk_addr.filler, "ABCDEFGH", 8));
    EXPECT_STREQ(r.l_user, "bob");
    EXPECT_STREQ(r.r_user, "alice");
    EXPECT_STREQ(r.r_tty, "pts/7");

    // The new buffer is all zeroes, so a non-zero byte that encode_request failed to write would
    // show up in the comparison of the whole 84 bytes.
    rtest::bytes again(84);
    encode_request(r, std::span<std::uint8_t, TALK_REQUEST_SIZE>(again.data(), 84));
    EXPECT_EQ(rtest::hex(again), rtest::hex(wire));
}

TEST(RallonWire, ReplyPutsIdAndFamilyInNetworkOrder) {
    talk_reply reply{};
    reply.version = 1;
    reply.type = LOOK_UP;
    reply.answer = SUCCESS;
    reply.id = 0x00003e7f;
    // The family is a host number that encode_reply must turn into 00 02. The port and address are
    // set as raw bytes already in network order and must come out unchanged.
    reply.talk_addr.family = 2;
    std::memcpy(reply.talk_addr.port, "\x04\xd2", 2);
    std::memcpy(reply.talk_addr.address, "\x7f\x00\x00\x01", 4);
    std::memcpy(reply.talk_addr.filler, "12345678", 8);
    rtest::bytes wire(24);
    encode_reply(reply, std::span<std::uint8_t, TALK_REPLY_SIZE>(wire.data(), 24));
    EXPECT_EQ(rtest::hex(wire),
              "01 01 00 00 00 00 3e 7f 00 02 04 d2 7f 00 00 01 31 32 33 34 35 36 37 38 ");
}

TEST(RallonRepairs, OnlyAWholeRequestPasses) {
    std::uint8_t buffer[168] = {};
    sockaddr_in from{};
    // 83 and 85 sit on either side of the one accepted length. 168 is two whole requests, which
    // must not pass as one, and is also the size of the buffer.
    for (std::size_t n : {0u, 1u, 2u, 83u, 85u, 168u}) EXPECT_EQ(repair_incoming(buffer, n, from), -1) << n;
    EXPECT_EQ(repair_incoming(buffer, 84, from), 0);
    EXPECT_EQ(repair_outgoing(buffer, 48, 1), 24u);
}

TEST(RallonRepairs, Swap32ReversesTheBytes) {
    EXPECT_EQ(swap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(swap32(0u), 0u);
    // The top byte must come down as plain 0xff, with no sign bits spread above it.
    EXPECT_EQ(swap32(0xff000000u), 0xffu);
}

TEST(RallonNames, TablesAndNumberedFallbacks) {
    const char* types[] = {"LEAVE_INVITE", "LOOK_UP", "DELETE", "ANNOUNCE"};
    // The index is the number on the wire, so this also pins the constants' values: 0 is
    // LEAVE_INVITE and 3 is ANNOUNCE.
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(request_type_name(i), types[i]);
    const char* answers[] = {"SUCCESS",         "NOT_HERE",   "FAILED",  "MACHINE_UNKNOWN", "PERMISSION_DENIED",
                             "UNKNOWN_REQUEST", "BADVERSION", "BADADDR", "BADCTLADDR"};
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(answer_name(i), answers[i]);
    // 4 and 9 are the first numbers past each table's end, where an off-by-one bound would show.
    EXPECT_STREQ(request_type_name(4), "type 4");
    EXPECT_STREQ(request_type_name(255), "type 255");
    EXPECT_STREQ(answer_name(9), "answer 9");
}

TEST(RallonTable, IdsRunFromOneTo15999AndWrap) {
    std::uint32_t id = next_invite_id();
    ASSERT_GE(id, 1u);
    // The counter is shared by the whole process, so the test starts from whatever id comes next
    // and walks up to 15999. That takes at most 15998 steps; the 40000 only bounds the loop.
    for (int i = 0; i < 40000 && id != 15999; ++i) {
        std::uint32_t next = next_invite_id();
        ASSERT_EQ(next, id + 1);
        id = next;
    }
    ASSERT_EQ(id, 15999u);
    EXPECT_EQ(next_invite_id(), 1u);
    EXPECT_EQ(next_invite_id(), 2u);
}

// The table stamps its entries with the system's time(); this program's
// own time() below, which the table's calls reach at link time, answers
// with the clock the test sets.
std::time_t fake_now = 1000000;

talk_request invite(const char* from, const char* to, std::int32_t pid, std::uint8_t type = LEAVE_INVITE) {
    talk_request r{};
    r.version = 1;
    r.type = type;
    r.caller_pid = pid;
    // strncpy adds no terminator when it stops at its limit, so the zeroes from r{} have to end an
    // 11-character name.
    std::strncpy(r.l_user, from, 11);
    std::strncpy(r.r_user, to, 11);
    return r;
}

// The asker's name comes first: to find an invitation from a to b, b asks with look_up(b, a).
talk_request look_up(const char* from, const char* to) { return invite(from, to, 1, LOOK_UP); }

struct TableTest : ::testing::Test {
    // The table outlives each test, so whatever a test stored is deleted here. An id that is
    // already gone just gives NOT_HERE, which is ignored.
    void TearDown() override {
        for (std::uint32_t id : stored) delete_invite(id);
    }
    // The request is taken by value, so the id that insert_table fills in reaches only this copy.
    // A caller's own request keeps id 0, and a later find_request with it cannot be matching by
    // id.
    std::uint32_t store(talk_request r) {
        talk_reply reply{};
        insert_table(r, reply);
        EXPECT_EQ(reply.id, r.id);
        stored.push_back(r.id);
        return r.id;
    }
    std::vector<std::uint32_t> stored;
};

TEST_F(TableTest, EntryLivesSixtySecondsAfterItsStamp) {
    std::uint32_t id = store(invite("exp-a", "exp-b", 1));
    // The clock is only moved forward and never reset between tests, so ages count from the moment
    // of store().
    fake_now += 60;
    talk_request* found = find_match(look_up("exp-b", "exp-a"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, id);
    fake_now += 1;
    EXPECT_EQ(find_match(look_up("exp-b", "exp-a")), nullptr);
    // The failed search has already swept the entry out, so there is nothing left to delete.
    EXPECT_EQ(delete_invite(id), NOT_HERE);
}

// With the stamp at T, find_request renews it at T+50. At T+100 the entry is found only because of
// that renewal. At T+111 it is 61 s old and gone; had find_match renewed it too, it would be 11 s
// old and still found.
TEST_F(TableTest, FindRequestRefreshesTheStampAndFindMatchDoesNot) {
    talk_request r = invite("ref-a", "ref-b", 7);
    store(r);
    fake_now += 50;
    ASSERT_NE(find_request(r), nullptr);
    fake_now += 50;
    EXPECT_NE(find_match(look_up("ref-b", "ref-a")), nullptr) << "the refreshed entry is 50 s old";
    fake_now += 11;
    EXPECT_EQ(find_match(look_up("ref-b", "ref-a")), nullptr);
}

TEST_F(TableTest, DeleteOfAnExpiredButUnsweptEntrySucceeds) {
    std::uint32_t id = store(invite("del-a", "del-b", 1));
    // No search runs between the store and the delete, so nothing sweeps the entry, and
    // delete_invite does not look at its age.
    fake_now += 500;
    EXPECT_EQ(delete_invite(id), SUCCESS);
    EXPECT_EQ(delete_invite(id), NOT_HERE);
}

TEST_F(TableTest, LookUpFindsTheNewestInvitationAndNeverAnAnnouncement) {
    store(invite("new-a", "new-b", 3, ANNOUNCE));
    EXPECT_EQ(find_match(look_up("new-b", "new-a")), nullptr);
    std::uint32_t older = store(invite("new-a", "new-b", 1));
    // The clock stands still between the two stores, so their stamps are equal and the order of
    // insertion has to decide which is newest.
    std::uint32_t newer = store(invite("new-a", "new-b", 2));
    talk_request* found = find_match(look_up("new-b", "new-a"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, newer);
    EXPECT_NE(older, newer);
    EXPECT_EQ(find_match(look_up("new-a", "new-b")), nullptr) << "names are crossed";
}

TEST_F(TableTest, FindRequestWantsSameNamesTypeAndProcess) {
    talk_request r = invite("same-a", "same-b", 9);
    std::uint32_t id = store(r);
    ASSERT_NE(find_request(r), nullptr);
    EXPECT_EQ(find_request(r)->id, id);
    // Each of these three probes differs from the stored request in one thing: the process, the
    // type, then the case of one letter in a name.
    EXPECT_EQ(find_request(invite("same-a", "same-b", 10)), nullptr);
    EXPECT_EQ(find_request(invite("same-a", "same-b", 9, ANNOUNCE)), nullptr);
    EXPECT_EQ(find_request(invite("same-a", "Same-b", 9)), nullptr);
}

TEST(RallonBanner, PrintableBytesPassAndOthersBecomeQuestionMarks) {
    EXPECT_EQ(printable_or_question(' '), ' ');
    EXPECT_EQ(printable_or_question('~'), '~');
    // DEL passes although it is not printable: the accepted range runs from 0x20 to 0x7f. Bytes
    // from 0x80 up are replaced, whether char is signed or not.
    EXPECT_EQ(printable_or_question('\x7f'), '\x7f');
    for (char c : {'\0', '\x1b', '\a', '\r', '\x1f', '\x80', '\xe9', '\xff'}) EXPECT_EQ(printable_or_question(c), '?');
}

// The banner write_banner writes for an announcement from bob on remote_host.
std::string banner_from(const char* local_host, const char* remote_host) {
    // write_banner takes the local host from this global, not from an argument, so it is set on
    // every call.
    std::strcpy(local_host_name, local_host);
    talk_request r = invite("bob", "alice", 1, ANNOUNCE);
    int fds[2];
    if (pipe(fds) != 0) return "";
    write_banner(fds[1], r, remote_host);
    // With the write end closed, read() returns 0 if nothing was written, where it would otherwise
    // block.
    close(fds[1]);
    char text[1024];
    ssize_t n = read(fds[0], text, sizeof text);
    close(fds[0]);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
}

TEST(RallonBanner, FiveLinesPaddedToTheLongestPlusTwo) {
    std::string banner = banner_from("alpha", "betelgeuse");
    ASSERT_EQ(banner.substr(0, 3), "\a\r\n");
    // "talk: connection requested by bob@betelgeuse." is the longest (45 characters) at any hour: the
    // header "Message from Rallonix@alpha at 23:59 ..." has 40 at most.
    std::size_t width = 47;
    // Three opening bytes and five lines of 47 characters plus "\r\n" make 3 + 5 * 49 = 248. Line
    // i starts at 3 + i * 49, so the header is at 52 and the request line at 101.
    ASSERT_EQ(banner.size(), 3 + 5 * (width + 2)) << banner;
    for (int i = 0; i < 5; ++i) {
        std::string line = banner.substr(3 + i * (width + 2), width + 2);
        EXPECT_EQ(line.substr(width), "\r\n");
    }
    EXPECT_EQ(banner.substr(3, width), std::string(width, ' '));
    // Only the 31 characters before the time are compared, since the time varies.
    EXPECT_EQ(banner.substr(3 + (width + 2), 31), "Message from Rallonix@alpha at ");
    EXPECT_EQ(banner.substr(3 + 2 * (width + 2), width), "talk: connection requested by bob@betelgeuse.  ");
    EXPECT_EQ(banner.substr(3 + 3 * (width + 2), width),
              "talk: respond with:  talk bob@betelgeuse" + std::string(7, ' '));
}

TEST(RallonBanner, ALongHeaderSetsTheWidth) {
    std::string banner = banner_from("a-rather-long-host-name", "b");
    ASSERT_EQ(banner.substr(0, 3), "\a\r\n");
    // The header is 57 or 58 characters long, depending on whether the hour has one digit or two,
    // so the width is measured from the first line's end and not fixed.
    std::size_t width = banner.find("\r\n", 3) - 3;
    ASSERT_EQ(banner.size(), 3 + 5 * (width + 2)) << banner;
    std::string header = banner.substr(3 + (width + 2), width);
    // "Message from Rallonix@a-rather-long-host-name at H:MM ..." and two spaces.
    EXPECT_EQ(header.find("Message from Rallonix@a-rather-long-host-name at "), 0u) << header;
    // Just two spaces after the dots show that the header itself is the longest line.
    EXPECT_EQ(header.substr(header.size() - 6), " ...  ") << header;
    // This text has 36 characters; the rest of the line is padding up to the header's width.
    EXPECT_EQ(banner.substr(3 + 2 * (width + 2), width),
              "talk: connection requested by bob@b." + std::string(width - 36, ' '));
}

}  // namespace

// The system's clock for this program: the table's stamps and searches read
// fake_now.  Nothing else here reads the time of day.
extern "C" std::time_t time(std::time_t* out) noexcept {
    // time() may be called with a null pointer, and then the result is only returned.
    if (out != nullptr) *out = fake_now;
    return fake_now;
}
