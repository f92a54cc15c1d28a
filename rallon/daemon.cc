#include "rallon/daemon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "rallon/config.h"
#include "rallon/logging.h"
#include "rallon/print.h"
#include "rallon/process.h"
#include "rallon/repairs.h"
#include "rallon/talk.h"

namespace rallon {

int reply_descriptor = 1;

namespace {

// When the last datagram came; the idle timer reads it.
volatile std::time_t last_packet_time = 0;

constexpr in_addr_t LOOPBACK = 0x7f000001;  // host byte order

// Where a reply goes: back to the datagram's source, and from the address of
// this host's that the datagram was sent to, when the socket told it.  A
// client on a connected socket takes replies from that address only, and on
// a host with several addresses (127.0.1.1 for the host's own name, a second
// interface) the kernel would often choose another.
struct reply_route {
    sockaddr_in destination;
    std::optional<in_addr> source;
};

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

// Control data of a datagram: room for its arrival address and for a few
// messages that whoever made the socket may have asked for.
struct control_buffer {
    alignas(cmsghdr) std::array<std::uint8_t, 128> bytes{};
};

// The address of this host's from which to answer the datagram received
// with message.  The kernel names one for datagrams that arrive once the
// socket has asked (the address the datagram was sent to, or for a
// broadcast an address of the interface it came in on); a datagram that was
// already waiting when this process started (the one that woke the
// super-server) carries only the address it was sent to, which stands in.
// None when the socket gave no arrival address, or gave it only in part.
std::optional<in_addr> arrival_address(msghdr& message) {
    if (message.msg_flags & MSG_CTRUNC) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO || c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo)))
            continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        in_addr source = info.ipi_spec_dst.s_addr != INADDR_ANY ? info.ipi_spec_dst : info.ipi_addr;
        if (source.s_addr == INADDR_ANY) return std::nullopt;
        return source;
    }
    return std::nullopt;
}

// One datagram to destination; with a source, from that address, the
// interface left to the routes.
bool send_datagram(const std::uint8_t* data, std::size_t length, const sockaddr_in& destination,
                   std::optional<in_addr> source) {
    iovec part{const_cast<std::uint8_t*>(data), length};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&destination);
    message.msg_namelen = sizeof destination;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    control_buffer control;
    if (source) {
        message.msg_control = control.bytes.data();
        message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = *source;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    return sendmsg(reply_descriptor, &message, 0) >= 0;
}

// One try at a reply.  Where the kernel will not send from the route's
// source (a broadcast address, an address gone since), the reply leaves as
// the kernel routes it, as it would without a source.
bool send_once(const std::uint8_t* data, std::size_t length, const reply_route& route) {
    return (route.source && send_datagram(data, length, route.destination, route.source)) ||
           send_datagram(data, length, route.destination, std::nullopt);
}

void send_reply(const talk_reply& reply, const reply_route& route, int quirk) {
    std::array<std::uint8_t, SEND_BUFFER_SIZE> buffer{};
    encode_reply(reply, std::span<std::uint8_t, TALK_REPLY_SIZE>(buffer.data(), TALK_REPLY_SIZE));
    std::size_t length = TALK_REPLY_SIZE;
    if (quirk != 0) length = repair_outgoing(buffer.data(), buffer.size(), quirk);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (send_once(buffer.data(), length, route)) return;
        log_message(LOG_WARNING, "sendto: %s", strerror(errno));
    }
}

void reply_with_error(const std::uint8_t* buffer, const reply_route& route, int answer, int quirk) {
    talk_reply reply{};
    reply.version = PROTOCOL_VERSION;
    reply.type = buffer[1];
    reply.answer = static_cast<std::uint8_t>(answer);
    send_reply(reply, route, quirk);
}

// address: IPv4 in network byte order.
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

// The checks and the answer of one received datagram.  The buffer holds the
// datagram's bytes followed by zeros; it is changed in place.  arrived_at:
// the address it was sent to, if known; it only chooses the reply's source.
void judge_datagram(std::span<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer, std::size_t length,
                    const sockaddr_in& sender, socklen_t sender_length, std::optional<in_addr> arrived_at) {
    if (sender_length != sizeof(sockaddr_in)) {
        log_message(LOG_WARNING, "recvfrom: bogus address length");
        return;
    }
    if (sender.sin_family != AF_INET) {
        log_message(LOG_WARNING, "recvfrom: bogus address family");
        return;
    }
    const reply_route route{sender, arrived_at};
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sender.sin_addr, dotted, sizeof dotted);
    char remote_host[HOST_NAME_SIZE] = "";
    if (!sender_name_checks_out(sender, remote_host)) {
        log_message(LOG_WARNING, "%s: bad dns", dotted);
        reply_with_error(buffer.data(), route, MACHINE_UNKNOWN, 0);
        return;
    }
    if (buffer[0] != PROTOCOL_VERSION) {
        log_message(LOG_WARNING, "%s (%s): bad protocol version %d", remote_host, dotted, buffer[0]);
        reply_with_error(buffer.data(), route, BADVERSION, 0);
        return;
    }
    int quirk = repair_incoming(buffer.data(), length, sender);
    if (quirk == -1) {
        dump_packet(buffer.data(), length, sender);
        log_message(LOG_WARNING, "%s (%s): unintelligible packet", remote_host, dotted);
        reply_with_error(buffer.data(), route, UNKNOWN_REQUEST, 0);
        return;
    }
    talk_request request = decode_request(buffer.first<TALK_REQUEST_SIZE>());
    if (request.type == LEAVE_INVITE && !address_is_local(sender.sin_addr.s_addr)) {
        log_message(LOG_WARNING, "%s (%s) sent invite packet", remote_host, dotted);
        reply_with_error(buffer.data(), route, MACHINE_UNKNOWN, 0);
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
            reply_with_error(buffer.data(), route, BADADDR, 0);
            return;
        }
    }
    talk_reply reply;
    process_request(request, reply, remote_host);
    send_reply(reply, route, quirk);
}

}  // namespace

void ask_for_arrival_addresses() {
    int on = 1;
    // Failure is no error: without arrival addresses every datagram is still
    // answered, as the kernel routes it.
    (void)setsockopt(0, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

void handle_datagram() {
    // Cleared for every datagram: a short one is judged by zeros, never by
    // what an earlier one left behind.
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
    // Room for a sender of any family: the receive reports the full length
    // of its address, which the checks test.
    sockaddr_storage from{};
    iovec part{buffer.data(), buffer.size()};
    control_buffer control;
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes.data();
    message.msg_controllen = control.bytes.size();
    ssize_t n = recvmsg(0, &message, 0);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) log_message(LOG_WARNING, "recvfrom: %s", strerror(errno));
        return;
    }
    last_packet_time = std::time(nullptr);
    sockaddr_in sender;
    std::memcpy(&sender, &from, sizeof sender);
    judge_datagram(buffer, static_cast<std::size_t>(n), sender, message.msg_namelen, arrival_address(message));
}

void idle_tick(int) {
    if (std::time(nullptr) - last_packet_time > IDLE_LIMIT - 1) _exit(0);
    signal(SIGALRM, idle_tick);
    alarm(IDLE_TICK);
}

}  // namespace rallon
