// The daemon's loop: one datagram at a time from the super-server's socket,
// checked, processed and answered to its source.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

#include "rallon/config.h"
#include "rallon/talk.h"

namespace rallon {

// When the last datagram came; the idle timer reads it.
extern volatile std::time_t last_packet_time;
// Replies are sent on this descriptor: the super-server's socket, 1.
extern int reply_descriptor;

// Where a reply goes: back to the datagram's source, and from the address of
// this host's that the datagram was sent to, when the socket told it.  A
// client on a connected socket takes replies from that address only, and on
// a host with several addresses (127.0.1.1 for the host's own name, a second
// interface) the kernel would often choose another.
struct reply_route {
    sockaddr_in destination;
    std::optional<in_addr> source;
};

// Asks the socket on descriptor 0 to tell, with every datagram, the address
// it was sent to.  A socket that cannot (not IPv4) is served as before, its
// replies sent from whichever address the kernel chooses.
void ask_for_arrival_addresses();
// Receives one datagram on descriptor 0 and answers it.
void handle_datagram();
// The checks and the answer of one received datagram.  The buffer holds the
// datagram's bytes followed by zeros; it is changed in place.  arrived_at:
// the address it was sent to, if known; it only chooses the reply's source.
void judge_datagram(std::span<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer, std::size_t length,
                    const sockaddr_in& sender, socklen_t sender_length, std::optional<in_addr> arrived_at);
void send_reply(const talk_reply& reply, const reply_route& route, int quirk);
void reply_with_error(const std::uint8_t* buffer, const reply_route& route, int answer, int quirk);
// address: IPv4 in network byte order.
bool address_is_local(in_addr_t address);
void idle_tick(int signal_number);

}  // namespace rallon
