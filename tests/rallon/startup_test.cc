// Start-up: the socket check, the failed steps and their exit, the options;
// datagrams from sockets that are not IPv4.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "rallon/harness.h"

namespace {

using namespace rallon;
using namespace std::chrono_literals;

TEST(RallonStartup, WithoutASocketOnlyTheErrorTextIsWritten) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    support::pty term = support::open_pty();
    // Both inputs are valid open descriptors, one a terminal and one the null device, so the error
    // must come from their not being sockets.
    for (std::string input : {term.path, std::string("/dev/null")}) {
        SCOPED_TRACE(input);
        s.start({.stdin_path = input});
        auto r = s.wait_exit(5s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 1);
        EXPECT_EQ(r->err, "Socket operation on non-socket");
    }
    // One look after both runs covers them both; showing that nothing was logged takes a fixed
    // wait.
    EXPECT_TRUE(s.log->collect_for(200ms).empty()) << s.log->dump();
}

TEST(RallonStartup, AnUnenterableDeviceDirectoryEndsTheDaemon) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    // The error is forced on the call itself because root passes ordinary permission checks, so
    // tightening the directory's mode would not produce it.
    s.start({.extra_in_child = rtest::refuse_call(__NR_chdir, std::nullopt, EACCES)});
    auto r = s.wait_exit(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    EXPECT_TRUE(rtest::logged(s, LOG_ERR, "chdir: /dev/: Permission denied"));
}

TEST(RallonStartup, UnknownOptionsAndOperandsAreIgnored) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    s.start({.args = {"-x", "-d", "operand"}});
    auto reply = s.exchange(rtest::make_request({.type = LOOK_UP}));
    ASSERT_TRUE(reply);
    // Nobody has left an invitation in this new sandbox, so NOT_HERE is the ordinary answer and
    // shows the daemon is serving.
    EXPECT_EQ(reply->answer(), NOT_HERE);
    EXPECT_NE(s.debug_log(), "") << "-d after an unknown option still counts";
    auto r = s.stop();
    // The exact match also shows that the operand draws no message of its own.
    EXPECT_EQ(r.err, "rallon: invalid option -- 'x'\n");
}

TEST(RallonStartup, DatagramsWithoutAnIPv4SenderAreLoggedAndNotAnswered) {
    REQUIRE_ROOT();
    rtest::sandbox s;
    {
        // An IPv6 socket: the sender's address does not fit 16 bytes.
        int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(rtest::TALK_PORT);
        ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        s.start({.service = v6});
        // This socket is not bound here, but the kernel gives it a port on sendto, so a reply
        // would have somewhere to arrive.
        int client = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        rtest::bytes request = rtest::make_request({.type = LOOK_UP});
        ASSERT_GT(sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The warning shows that the daemon has read the datagram; only after that does silence on
        // the client's socket mean it was not answered.
        EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "recvfrom: bogus address length"));
        pollfd p{client, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "no reply";
        s.stop();
        close(client);
        close(v6);
    }
    {
        // A local socket whose sender's address is exactly 16 bytes long.
        auto bound = [](const char* path) {
            int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, path);
            // A socket file left at this path by an earlier run would make bind fail with
            // EADDRINUSE.
            unlink(path);
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            return std::make_pair(fd, a);
        };
        auto [service, service_addr] = bound("/run/rallon-srv");
        // Linux reports a path address as 2 bytes of family, the path and its NUL: 2 + 13 + 1 =
        // 16, the size of a sockaddr_in. The length therefore looks right and only the family
        // gives the sender away. The client has to be bound, since an unbound local socket has no
        // path to report.
        auto [client, client_addr] = bound("/run/thirteen");  // 13 characters and a NUL
        // The first case's warnings go, so that what is found below comes from this run.
        s.log->clear();
        s.start({.service = service});
        rtest::bytes request = rtest::make_request({.type = LOOK_UP});
        ASSERT_GT(sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&service_addr),
                         sizeof service_addr),
                  0);
        EXPECT_TRUE(rtest::logged(s, LOG_WARNING, "recvfrom: bogus address family"));
        pollfd p{client, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "no reply";
        close(client);
        close(service);
    }
}

}  // namespace
