// The checks every datagram passes, in their order, with their log lines and
// answers; error replies byte for byte.
#include <linux/net.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "rallon/harness.h"

namespace {

using namespace rallon;
using rtest::bytes;
using rtest::request_fields;

// An error reply: version 1, the datagram's type byte, the answer, zeros.
std::string error_reply(std::uint8_t type, std::uint8_t answer) {
    bytes b(24, 0);
    b[0] = 1;
    b[1] = type;
    b[2] = answer;
    return rtest::hex(b);
}

struct check_case {
    const char* name;
    const char* sender;       // an address on alpha, or "beta"
    bytes datagram;
    std::uint8_t answer;
    std::uint8_t reply_type;
    std::string log_line;     // at LOG_WARNING; empty: nothing logged
};

bytes sized(bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
}

TEST(RallonChecks, EachFailedCheckIsLoggedAndAnsweredWithItsCode) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    std::vector<check_case> cases = {
        {"no reverse name", rtest::NAMELESS, rtest::make_request({.type = ANNOUNCE}), MACHINE_UNKNOWN, ANNOUNCE,
         "127.0.0.2: bad dns"},
        {"name cut to 63 names nothing", rtest::OVERLONG, rtest::make_request({.type = LOOK_UP}), MACHINE_UNKNOWN,
         LOOK_UP, "127.0.0.7: bad dns"},
        {"name leads elsewhere", rtest::MISLEADING, rtest::make_request({.type = 9}), MACHINE_UNKNOWN, 9,
         "127.0.0.6: bad dns"},
        {"bad version", "127.0.0.1", rtest::make_request({.version = 2, .type = DELETE}), BADVERSION, DELETE,
         "localhost (127.0.0.1): bad protocol version 2"},
        {"version before length", "127.0.0.1", sized(rtest::make_request({.version = 0, .type = 1}), 20), BADVERSION,
         1, "localhost (127.0.0.1): bad protocol version 0"},
        {"83 bytes", "127.0.0.1", sized(rtest::make_request({.type = LOOK_UP}), 83), UNKNOWN_REQUEST, LOOK_UP,
         "localhost (127.0.0.1): unintelligible packet"},
        {"85 bytes", "127.0.0.1", sized(rtest::make_request({.type = LOOK_UP}), 85), UNKNOWN_REQUEST, LOOK_UP,
         "localhost (127.0.0.1): unintelligible packet"},
        {"200 bytes", "127.0.0.1", sized(rtest::make_request({.type = ANNOUNCE}), 200), UNKNOWN_REQUEST, ANNOUNCE,
         "localhost (127.0.0.1): unintelligible packet"},
        {"invitation from another host", "beta", rtest::make_request({.type = LEAVE_INVITE}), MACHINE_UNKNOWN,
         LEAVE_INVITE, "beta (10.77.0.2) sent invite packet"},
        {"invitation to wait elsewhere", "127.0.0.1",
         rtest::make_request({.type = LEAVE_INVITE, .talk_host = rtest::BETA, .talk_port = 5000}), BADADDR,
         LEAVE_INVITE, "invite packet had bad return address"},
        {"unknown type 4", "127.0.0.1", rtest::make_request({.type = 4}), UNKNOWN_REQUEST, 4, ""},
        {"unknown type 7", rtest::ALPHA, rtest::make_request({.type = 7}), UNKNOWN_REQUEST, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.log->clear();
        int sock = std::string(c.sender) == "beta" ? s.client_on_beta() : s.client(c.sender);
        auto reply = s.exchange(sock, c.datagram);
        ASSERT_TRUE(reply);
        EXPECT_EQ(rtest::hex(reply->raw), error_reply(c.reply_type, c.answer));
        if (!c.log_line.empty()) {
            EXPECT_TRUE(rtest::logged(s, LOG_WARNING, c.log_line));
        }
    }
    // Nothing above stored anything, and nothing was logged that no case named.
    s.log->clear();
    auto none = s.exchange(rtest::make_request({.type = LOOK_UP, .l_user = "bob", .r_user = "alice"}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->answer(), NOT_HERE);
    EXPECT_TRUE(s.log->lines().empty()) << s.log->dump();
}

TEST(RallonChecks, ShortDatagramsAreJudgedByTheirOwnBytesOnly) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    // A whole request leaves version 1 and type ANNOUNCE in the first two
    // bytes of the receive buffer; the short datagrams after it must not see them.
    ASSERT_TRUE(s.exchange(rtest::make_request({.type = ANNOUNCE, .r_user = "nobody-here"})));
    auto empty = s.exchange(bytes{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(rtest::hex(empty->raw), error_reply(0, BADVERSION));
    EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "localhost (127.0.0.1): bad protocol version 0"));
    ASSERT_TRUE(s.exchange(rtest::make_request({.type = ANNOUNCE, .r_user = "nobody-here"})));
    auto one = s.exchange(bytes{1});
    ASSERT_TRUE(one);
    EXPECT_EQ(rtest::hex(one->raw), error_reply(0, UNKNOWN_REQUEST));
    EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "localhost (127.0.0.1): unintelligible packet"));
}

TEST(RallonChecks, InvitationsFromThisHostPassTheAddressTests) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    struct {
        const char* sender;
        const char* talk_host;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},     // loopback: no bind needed
        {"127.0.0.1", "0.0.0.0"},       // the wildcard binds too
        {rtest::ALPHA, rtest::ALPHA},   // this host's own interface address
    };
    std::int32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " waiting at " + c.talk_host);
        auto reply = s.exchange(s.client(c.sender), rtest::make_request({.type = LEAVE_INVITE,
                                                                         .talk_host = c.talk_host,
                                                                         .talk_port = 4000, .pid = pid++}));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->answer(), SUCCESS);
        EXPECT_NE(reply->id(), 0u);
    }
    EXPECT_TRUE(s.log->lines().empty()) << s.log->dump();
}

TEST(RallonChecks, EveryReplyGoesToTheDatagramsSource) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start();
    // The request names another return address; the answer still comes back
    // to the port on beta that sent it.
    int sock = s.client_on_beta();
    bytes look = rtest::make_request({.type = LOOK_UP});
    look[26] = 0x0b;  // control_addr port 3000, address 10.77.0.1
    look[27] = 0xb8;
    look[28] = 10, look[29] = 77, look[30] = 0, look[31] = 1;
    auto reply = s.exchange(sock, look);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->answer(), NOT_HERE);
    auto bad = s.exchange(sock, sized(look, 10));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->answer(), UNKNOWN_REQUEST);
}

TEST(RallonChecks, EveryReplyComesFromTheAddressTheDatagramWasSentTo) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    // Left to itself the kernel would answer all but the broadcasts from
    // another address of alpha's than the one the client sent to, and a
    // client on a connected socket would never see the answer.  Two
    // datagrams are sent before the daemon starts, as the one that wakes a
    // super-server is; a broadcast is answered from alpha's own address.
    struct {
        const char* name;
        bool before_start;
        const char* sender;  // an address on alpha, or "beta"
        const char* daemon_address;
        bytes datagram;
        std::uint8_t answer;
        const char* from;
    } cases[] = {
        {"waiting", true, "127.0.0.1", "127.0.1.1", rtest::make_request({.type = LOOK_UP}), NOT_HERE, "127.0.1.1"},
        {"a waiting broadcast", true, "beta", "10.77.0.255", rtest::make_request({.type = LOOK_UP}), NOT_HERE,
         rtest::ALPHA},
        {"served", false, "127.0.0.1", "127.0.1.1", rtest::make_request({.type = LOOK_UP}), NOT_HERE, "127.0.1.1"},
        {"the name check fails", false, rtest::NAMELESS, rtest::ALPHA, rtest::make_request({.type = LOOK_UP}),
         MACHINE_UNKNOWN, rtest::ALPHA},
        {"too short", false, rtest::ALPHA, "127.0.0.1", sized(rtest::make_request({.type = LOOK_UP}), 10),
         UNKNOWN_REQUEST, "127.0.0.1"},
        {"a broadcast", false, "beta", "10.77.0.255", rtest::make_request({.type = LOOK_UP}), NOT_HERE, rtest::ALPHA},
    };
    std::vector<int> socks;
    auto send = [&](const auto& c) {
        int sock = std::string(c.sender) == "beta" ? s.client_on_beta() : s.client(c.sender);
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        socks.push_back(sock);
        return s.send(sock, c.datagram, c.daemon_address);
    };
    for (const auto& c : cases) {
        if (c.before_start) {
            ASSERT_TRUE(send(c)) << c.name;
        }
    }
    s.start();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (!c.before_start) {
            ASSERT_TRUE(send(c));
        }
        auto reply = s.receive(c.before_start ? socks[i] : socks.back(), std::chrono::milliseconds(5000));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->answer(), c.answer);
        EXPECT_EQ(reply->from, c.from);
    }
    // A source the kernel would not send from is no failed send.
    for (const auto& l : s.log->lines()) EXPECT_NE(l.message.rfind("sendto: ", 0), 0u) << l.message;
}

TEST(RallonChecks, ASocketThatCannotTellWhereDatagramsArrivedStillGetsReplies) {
    REQUIRE_ROOT();
#if defined(__i386__)
    // The C library of 32-bit x86 sets socket options through socketcall(2).
    auto refusal = rtest::refuse_call(__NR_socketcall, SYS_SETSOCKOPT, ENOPROTOOPT);
#else
    auto refusal = rtest::refuse_call(__NR_setsockopt, std::nullopt, ENOPROTOOPT);
#endif
    rtest::sandbox s;
    s.start({.extra_in_child = refusal});
    // Answered as the kernel chooses: from 127.0.0.1, the address of the
    // loopback routes.
    int sock = s.client();
    ASSERT_TRUE(s.send(sock, rtest::make_request({.type = LOOK_UP}), "127.0.1.1"));
    auto reply = s.receive(sock, std::chrono::milliseconds(5000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->answer(), NOT_HERE);
    EXPECT_EQ(reply->from, "127.0.0.1");
    EXPECT_TRUE(s.log->collect_for(std::chrono::milliseconds(200)).empty()) << s.log->dump();
}

TEST(RallonChecks, AFailedSendIsLoggedAndTriedOnceMore) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    // Datagrams from beta still come in; answers to beta have no way out.
    ASSERT_EQ(s.hosts.a.exec(std::string("ip route add prohibit ") + rtest::BETA + "/32"), 0);
    s.start();
    int sock = s.client_on_beta();
    auto reply = s.exchange(sock, rtest::make_request({.type = LOOK_UP}), std::chrono::milliseconds(1000));
    EXPECT_FALSE(reply);
    auto first = s.log->wait_for([](const support::syslog_line& l) { return l.message.rfind("sendto: ", 0) == 0; });
    ASSERT_TRUE(first) << s.log->dump();
    EXPECT_EQ(first->level, LOG_WARNING);
    ASSERT_TRUE(support::wait_until([&] { return s.log->lines().size() >= 2; }, std::chrono::seconds(5)));
    auto lines = s.log->collect_for(std::chrono::milliseconds(300));
    ASSERT_EQ(lines.size(), 2u) << s.log->dump();
    EXPECT_EQ(lines[0].message, lines[1].message);
    // And the daemon serves on.
    auto local = s.exchange(rtest::make_request({.type = LOOK_UP}));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->answer(), NOT_HERE);
}

TEST(RallonChecks, WithoutAProbeSocketOnlyLoopbackCountsAsLocal) {
    REQUIRE_ROOT();
#if defined(__i386__)
    // The C library of 32-bit x86 creates sockets through socketcall(2),
    // which hands the domain over behind a pointer that a seccomp filter
    // cannot read; refusing every socket would silence the system log too.
    GTEST_SKIP() << "no refusal of AF_INET sockets alone on 32-bit x86 (socketcall)";
#endif
    rtest::sandbox s;
    s.start({.extra_in_child = rtest::refuse_call(__NR_socket, AF_INET, EACCES)});
    // 127.0.0.1 as sender and as return address needs no probe.
    auto loopback = s.exchange(rtest::make_request({.type = LEAVE_INVITE, .talk_host = "127.0.0.1"}));
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->answer(), SUCCESS);
    EXPECT_TRUE(s.log->collect_for(std::chrono::milliseconds(200)).empty()) << s.log->dump();
    auto own = s.exchange(s.client(rtest::ALPHA), rtest::make_request({.type = LEAVE_INVITE, .talk_host = "127.0.0.1"}));
    ASSERT_TRUE(own);
    EXPECT_EQ(rtest::hex(own->raw), error_reply(LEAVE_INVITE, MACHINE_UNKNOWN));
    EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "socket: Permission denied"));
    EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "alpha (10.77.0.1) sent invite packet"));
}

TEST(RallonChecks, AReceiveErrorIsLoggedAndTheDaemonGoesOn) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    // A service socket tied to one peer port: an ICMP error for it is
    // reported by the daemon's next receive.
    int peer = s.client("127.0.0.1");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rtest::local_port(peer));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s.service, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    s.start();
    auto first = s.exchange(peer, rtest::make_request({.type = LOOK_UP}));
    ASSERT_TRUE(first);
    // Close the peer, then send it something from the service socket, which
    // the test shares with the daemon.
    close(peer);
    s.clients.erase(std::find(s.clients.begin(), s.clients.end(), peer));
    ASSERT_EQ(send(s.service, "x", 1, 0), 1);
    EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "recvfrom: Connection refused"));
    EXPECT_FALSE(s.wait_exit(std::chrono::milliseconds(200)));
}

}  // namespace
