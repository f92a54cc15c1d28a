// The daemon's loop: one datagram at a time from the super-server's socket,
// checked, processed and answered to its source.
#pragma once

namespace rallon {

// Replies are sent on this descriptor: the super-server's socket, 1.
extern int reply_descriptor;

// Asks the socket on descriptor 0 to tell, with every datagram, the address
// it was sent to.  A socket that cannot (not IPv4) is served as before, its
// replies sent from whichever address the kernel chooses.
void ask_for_arrival_addresses();
// Receives one datagram on descriptor 0: checks it, processes it and
// answers it to its source.
void handle_datagram();
// SIGALRM's handler: ends the process once no datagram has come for the
// idle limit, else waits for the next tick.
void idle_tick(int signal_number);

}  // namespace rallon
