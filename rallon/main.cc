// rallon: the talk protocol's rendezvous daemon for this host.  The inet
// super-server starts it with the service's UDP socket as standard input and
// output ("wait" kind); it serves datagrams until it has been idle for the
// time the build sets (two minutes by default).
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rallon/announce.h"
#include "rallon/config.h"
#include "rallon/daemon.h"
#include "rallon/logging.h"
#include "rallon/print.h"

using namespace rallon;

int main(int argc, char** argv) {
    // Without the socket there is nothing to serve, and no log open yet to
    // say so: the error text alone goes to whoever started us.
    sockaddr_storage self;
    socklen_t self_length = 16;
    if (getsockname(0, reinterpret_cast<sockaddr*>(&self), &self_length) < 0) {
        std::fputs(strerror(errno), stderr);
        return 1;
    }
    ask_for_arrival_addresses();
    log_open();
    if (!read_local_host_name()) {
        log_message(LOG_ERR, "gethostname: %s", strerror(errno));
        return 1;
    }
    if (chdir(DEVICE_DIR) < 0) {
        log_message(LOG_ERR, "chdir: %s: %s", DEVICE_DIR, strerror(errno));
        return 1;
    }

    int debug = 0, packet_trace = 0;
    for (int c; (c = getopt(argc, argv, "dp")) != -1;) {
        if (c == 'd') debug = 1;
        if (c == 'p') packet_trace = 1;
    }
    debug_open_logs(debug, packet_trace);

    // SIGCHLD may come ignored from whoever started us, and then the
    // announcing children would be reaped unseen and every wait for one
    // would fail.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGALRM, idle_tick);
    alarm(IDLE_TICK);
    for (;;) handle_datagram();
}
