// The daemon's loop: one datagram at a time from the super-server's socket,
// checked, processed and answered to its source.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "rallon/config.h"
#include "rallon/talk.h"

namespace rallon {

// When the last datagram came; the idle timer reads it.
extern volatile std::time_t last_packet_time;
// Replies are sent on this descriptor: the super-server's socket, 1.
extern int reply_descriptor;

// Receives one datagram on descriptor 0 and answers it.
void handle_datagram();
// The checks and the answer of one received datagram.  The buffer holds the
// datagram's bytes followed by zeros; it is changed in place.
void judge_datagram(std::span<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer, std::size_t length,
                    const sockaddr_in& sender, socklen_t sender_length);
void send_reply(const talk_reply& reply, const sockaddr_in& destination, int quirk);
void reply_with_error(const std::uint8_t* buffer, const sockaddr_in& destination, int answer, int quirk);
// address: IPv4 in network byte order.
bool address_is_local(in_addr_t address);
void idle_tick(int signal_number);

}  // namespace rallon
