// Benchmark: LOOK_UP round trips per second against the daemon on loopback,
// and in the same run against a minimal UDP echo of our own on the same
// kind of socket, one request in flight at a time.  Prints both rates and
// their ratio.  Needs root (it runs the daemon in the tests' sandbox).
//
//   build/tests/bin/rallon_bench_lookup [seconds per measurement, default 3]
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "rallon/harness.h"

namespace {

using clock_type = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Round trips per second of request to the server at `to`, for `seconds`.
double measure(int sock, const sockaddr_in& to, const rtest::bytes& request, double seconds, std::size_t want_size) {
    std::uint8_t reply[512];
    long count = 0;
    auto start = clock_type::now();
    auto end = start + std::chrono::duration<double>(seconds);
    timeval tv{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (clock_type::now() < end) {
        for (int i = 0; i < 100; ++i) {
            if (sendto(sock, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 ||
                recv(sock, reply, sizeof reply, 0) != static_cast<ssize_t>(want_size)) {
                std::fprintf(stderr, "lost a reply after %ld round trips\n", count);
                std::exit(1);
            }
            ++count;
        }
    }
    return static_cast<double>(count) / std::chrono::duration<double>(clock_type::now() - start).count();
}

// The echo: every datagram goes straight back to its source.
pid_t start_echo(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("echo bind");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::uint8_t buf[512];
        for (;;) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got >= 0) sendto(fd, buf, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }
    close(fd);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "rallon_bench_lookup: needs root (namespaces)\n");
        return 77;
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0 || seconds > 20) seconds = 3.0;

    rtest::sandbox s;
    s.start();
    int client = s.client();
    auto left = s.exchange(client, rtest::make_request({.type = rallon::LEAVE_INVITE, .talk_port = 7000,
                                                        .l_user = "bob", .r_user = "alice"}));
    if (!left || left->answer() != rallon::SUCCESS) {
        std::fprintf(stderr, "the daemon did not take the invitation\n");
        return 1;
    }
    rtest::bytes look_up = rtest::make_request({.type = rallon::LOOK_UP, .l_user = "alice", .r_user = "bob"});
    auto check = s.exchange(client, look_up);
    if (!check || check->answer() != rallon::SUCCESS) {
        std::fprintf(stderr, "the daemon did not find the invitation\n");
        return 1;
    }

    constexpr std::uint16_t echo_port = 7777;
    pid_t echo = start_echo(echo_port);
    // Warm both up, then measure them alternately so a change in the
    // machine's load meets both.
    measure(client, loopback(rtest::TALK_PORT), look_up, 0.3, 24);
    measure(client, loopback(echo_port), look_up, 0.3, 84);
    double daemon_rate = 0, echo_rate = 0;
    for (int round = 0; round < 2; ++round) {
        daemon_rate += measure(client, loopback(rtest::TALK_PORT), look_up, seconds / 2, 24);
        echo_rate += measure(client, loopback(echo_port), look_up, seconds / 2, 84);
    }
    daemon_rate /= 2;
    echo_rate /= 2;
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);

    std::printf("LOOK_UP round trips per second, one in flight, loopback, %.1f s each:\n", seconds);
    std::printf("  rallon: %10.0f /s\n", daemon_rate);
    std::printf("  echo:   %10.0f /s\n", echo_rate);
    std::printf("  ratio:  %10.2f (rallon / echo)\n", daemon_rate / echo_rate);
    return 0;
}
