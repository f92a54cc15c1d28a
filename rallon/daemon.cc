#include "rallon/daemon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "rallon/logging.h"
#include "rallon/print.h"
#include "rallon/process.h"
#include "rallon/repairs.h"

namespace rallon {

volatile std::time_t last_packet_time = 0;
int reply_descriptor = 1;

namespace {

constexpr in_addr_t LOOPBACK = 0x7f000001;  // host byte order

// The sender's address must have a name that leads back to it, so that the
// name shown on the callee's terminal is the sender's own.
bool sender_name_checks_out(const sockaddr_in& sender, char (&name)[HOST_NAME_SIZE]) {
    const hostent* reverse = gethostbyaddr(&sender.sin_addr, sizeof sender.sin_addr, AF_INET);
    if (reverse == nullptr || reverse->h_name == nullptr) return false;
    std::strncpy(name, reverse->h_name, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    const hostent* forward = gethostbyname(name);
    if (forward == nullptr || forward->h_addrtype != AF_INET || forward->h_length != 4) return false;
    for (char** a = forward->h_addr_list; *a != nullptr; ++a)
        if (std::memcmp(*a, &sender.sin_addr, 4) == 0) return true;
    return false;
}

in_addr_t wire_address(const wire_sockaddr& a) {
    in_addr_t address;
    std::memcpy(&address, a.address, sizeof address);
    return address;
}

}  // namespace

void send_reply(const talk_reply& reply, const sockaddr_in& destination, int quirk) {
    std::array<std::uint8_t, SEND_BUFFER_SIZE> buffer{};
    encode_reply(reply, std::span<std::uint8_t, TALK_REPLY_SIZE>(buffer.data(), TALK_REPLY_SIZE));
    std::size_t length = TALK_REPLY_SIZE;
    if (quirk != 0) length = repair_outgoing(buffer.data(), buffer.size(), quirk);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sendto(reply_descriptor, buffer.data(), length, 0, reinterpret_cast<const sockaddr*>(&destination),
                   sizeof destination) >= 0)
            return;
        log_message(LOG_WARNING, "sendto: %s", strerror(errno));
    }
}

void reply_with_error(const std::uint8_t* buffer, const sockaddr_in& destination, int answer, int quirk) {
    talk_reply reply{};
    reply.version = PROTOCOL_VERSION;
    reply.type = buffer[1];
    reply.answer = static_cast<std::uint8_t>(answer);
    send_reply(reply, destination, quirk);
}

bool address_is_local(in_addr_t address) {
    if (address == htonl(LOOPBACK)) return true;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        log_message(LOG_WARNING, "socket: %s", strerror(errno));
        return false;
    }
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_addr.s_addr = address;
    bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0;
    close(fd);
    return bound;
}

void judge_datagram(std::span<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer, std::size_t length,
                    const sockaddr_in& sender, socklen_t sender_length) {
    if (sender_length != sizeof(sockaddr_in)) {
        log_message(LOG_WARNING, "recvfrom: bogus address length");
        return;
    }
    if (sender.sin_family != AF_INET) {
        log_message(LOG_WARNING, "recvfrom: bogus address family");
        return;
    }
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sender.sin_addr, dotted, sizeof dotted);
    char remote_host[HOST_NAME_SIZE] = "";
    if (!sender_name_checks_out(sender, remote_host)) {
        log_message(LOG_WARNING, "%s: bad dns", dotted);
        reply_with_error(buffer.data(), sender, MACHINE_UNKNOWN, 0);
        return;
    }
    if (buffer[0] != PROTOCOL_VERSION) {
        log_message(LOG_WARNING, "%s (%s): bad protocol version %d", remote_host, dotted, buffer[0]);
        reply_with_error(buffer.data(), sender, BADVERSION, 0);
        return;
    }
    int quirk = repair_incoming(buffer.data(), length, sender);
    if (quirk == -1) {
        dump_packet(buffer.data(), length, sender);
        log_message(LOG_WARNING, "%s (%s): unintelligible packet", remote_host, dotted);
        reply_with_error(buffer.data(), sender, UNKNOWN_REQUEST, 0);
        return;
    }
    talk_request request = decode_request(buffer.first<TALK_REQUEST_SIZE>());
    if (request.type == LEAVE_INVITE && !address_is_local(sender.sin_addr.s_addr)) {
        log_message(LOG_WARNING, "%s (%s) sent invite packet", remote_host, dotted);
        reply_with_error(buffer.data(), sender, MACHINE_UNKNOWN, 0);
        return;
    }
    request.control_addr.family = AF_INET;
    std::memcpy(request.control_addr.port, &sender.sin_port, 2);
    std::memcpy(request.control_addr.address, &sender.sin_addr, 4);
    if (request.type != LEAVE_INVITE) {
        request.talk_addr = wire_sockaddr{};
    } else {
        request.talk_addr.family = AF_INET;
        if (!address_is_local(wire_address(request.talk_addr))) {
            log_message(LOG_WARNING, "invite packet had bad return address");
            reply_with_error(buffer.data(), sender, BADADDR, 0);
            return;
        }
    }
    talk_reply reply;
    process_request(request, reply, remote_host);
    send_reply(reply, sender, quirk);
}

void handle_datagram() {
    // Cleared for every datagram: a short one is judged by zeros, never by
    // what an earlier one left behind.
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    ssize_t n = recvfrom(0, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) log_message(LOG_WARNING, "recvfrom: %s", strerror(errno));
        return;
    }
    last_packet_time = std::time(nullptr);
    judge_datagram(buffer, static_cast<std::size_t>(n), sender, sender_length);
}

void idle_tick(int) {
    if (std::time(nullptr) - last_packet_time > IDLE_LIMIT - 1) _exit(0);
    signal(SIGALRM, idle_tick);
    alarm(IDLE_TICK);
}

}  // namespace rallon
