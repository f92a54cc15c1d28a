// dorvish: sends one BOOTREQUEST to a named server, retransmits it once a
// second while nothing answers (ten times at most), prints the request and
// every reply decoded on one line each, and exits 0 one quiet second after
// the last reply, or 1 on any failure or when no reply came.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dorvish/bootp.h"
#include "dorvish/bootp_print.h"
#include "dorvish/confine.h"
#include "dorvish/interface.h"
#include "dorvish/report.h"

using namespace dorvish;

namespace {

constexpr const char* VERSION_TEXT = DORVISH_VERSION_TEXT;
constexpr int PATCH_LEVEL = DORVISH_PATCH_LEVEL;

// Size of both buffers; recvfrom cuts a longer reply to this many bytes.
constexpr size_t BUFFER_SIZE = 1024;
// The most template bytes that fit after the fixed part.
constexpr size_t TEMPLATE_ROOM = BUFFER_SIZE - BOOTP_FIXED_PART;
// Counts repeats only, so with the first transmission a silent server is sent eleven requests.
constexpr int MAX_RETRANSMISSIONS = 10;

constexpr const char* USAGE = "dorvish [-h] server-name [vendor-data-template-file]";

// Settings from the command line.
bool use_hw_address = false;
const char* boot_file_name = nullptr;
// Holds the RFC 1048 cookie unless -m replaces it.
uint8_t vendor_magic[4];
const char* server_name = nullptr;
const char* template_file_name = nullptr;

// Process state.
utsname host_identification;
const char* host_node_name = nullptr;
// Both buffers are allocated once in main and kept until the process exits.
uint8_t* request_buffer = nullptr;
uint8_t* reply_buffer = nullptr;
size_t request_length = 0;
sockaddr_in server_address;
sockaddr_in client_address;
sockaddr_in sender_address;
// The first six bytes are filled only with -h. Otherwise it stays zero, which the printer takes as
// this host having no hardware address.
uint8_t own_hw_address[16];
int16_t retry_count = 0;
int reply_count = 0;

[[noreturn]] void usage_exit() {
    printf("%s\n", USAGE);
    exit(1);
}

[[noreturn]] void perror_exit(const char* what) {
    perror(what);
    exit(1);
}

// Exit after the answer is out; output that could not be written is a failure.
[[noreturn]] void finish(int status) {
    // fflush reports a failure of this last write, while ferror also catches one from an earlier
    // flush.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("stdout");
        status = 1;
    }
    exit(status);
}

// Keeps the low 16 bits, high byte first: 10 is stored as 00 0A.
void put_u16(uint8_t* at, unsigned value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put_u32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Options come first, each introduced by "-" and named by its next character
// alone; the first other word is the server, the next the template.
void parse_arguments(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        switch (argv[i][1]) {
        case 'h': use_hw_address = true; break;
        case 'f':
            // The value is always the following word, so an option at the end of the line has none
            // and ends in the usage text.
            if (++i >= argc) usage_exit();
            boot_file_name = argv[i];
            break;
        case 'm': {
            if (++i >= argc) usage_exit();
            // A malformed address converts to all ones, as inet_addr does.
            in_addr_t magic = inet_addr(argv[i]);
            std::memcpy(vendor_magic, &magic, 4);
            break;
        }
        default: usage_exit();
        }
    }
    if (i < argc) server_name = argv[i++];
    if (i < argc) template_file_name = argv[i++];
}

// Both paths return the port in network byte order: s_port has it already, and the fallback is
// converted. The result goes straight into sin_port.
uint16_t service_port(const char* service, int fallback) {
    if (const servent* entry = getservbyname(service, "udp")) return entry->s_port;
    fprintf(stderr, "udp/%s: unknown service -- using port %d\n", service, fallback);
    return htons(static_cast<uint16_t>(fallback));
}

void resolve_server() {
    server_address.sin_family = AF_INET;
    // A leading digit selects address conversion, and no name look-up is made.
    if (std::isdigit(static_cast<unsigned char>(server_name[0]))) {
        server_address.sin_addr.s_addr = inet_addr(server_name);
        return;
    }
    const hostent* host = gethostbyname(server_name);
    if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list[0]) {
        fprintf(stderr, "%s: unknown host\n", server_name);
        exit(1);
    }
    // The address is copied out at once because the look-up result lies in storage that the next
    // gethostbyname, such as the one in build_request, may reuse.
    std::memcpy(&server_address.sin_addr, host->h_addr_list[0], 4);
}

// Fills the request in layers: zeros, fixed fields, then the vendor area, where a template
// overwrites the default contents. It needs server_address to be resolved already, since -h picks
// the interface by it.
void build_request(int socket_fd) {
    std::memset(request_buffer, 0, BOOTP_MIN_PACKET);
    request_buffer[BOOTP_OP] = BOOTREQUEST;
    put_u32(request_buffer + BOOTP_XID, static_cast<uint32_t>(getpid()));

    // The copy stops at 128 bytes, so a long name cannot reach the vendor area behind the field.
    if (boot_file_name) std::strncpy(reinterpret_cast<char*>(request_buffer + BOOTP_FILE), boot_file_name, BOOTP_FILE_LEN);

    // The client is identified in one of two ways: by hardware address with ciaddr left zero, or
    // by IP address with htype, hlen and chaddr left zero.
    if (use_hw_address) {
        const ifreq* interface = match_interface(socket_fd, reinterpret_cast<const uint8_t*>(&server_address.sin_addr));
        if (!interface) {
            printf("No interface for %s\n", server_name);
            finish(1);
        }
        if (getether(interface->ifr_name, own_hw_address) != 0) {
            printf("Can not get ether addr for %s\n", interface->ifr_name);
            finish(1);
        }
        request_buffer[BOOTP_HTYPE] = 1;
        request_buffer[BOOTP_HLEN] = 6;
        std::memcpy(request_buffer + BOOTP_CHADDR, own_hw_address, 6);
    } else {
        const hostent* me = gethostbyname(host_node_name);
        if (!me || me->h_addrtype != AF_INET || me->h_length != 4 || !me->h_addr_list[0]) {
            printf("Can not get my IP address\n");
            finish(1);
        }
        std::memcpy(request_buffer + BOOTP_CIADDR, me->h_addr_list[0], 4);
    }

    uint8_t* vendor = request_buffer + BOOTP_VEND;
    std::memcpy(vendor, vendor_magic, 4);
    // Tag 255 ends the option list right after the magic. With an all-zero magic the whole area
    // stays zero.
    if (vendor_magic[0] | vendor_magic[1] | vendor_magic[2] | vendor_magic[3]) vendor[4] = 255;
    request_length = BOOTP_MIN_PACKET;

    if (!template_file_name) return;
    int fd = open(template_file_name, O_RDONLY);
    if (fd < 0) perror_exit(template_file_name);
    // The template lands on the start of the vendor area, so it must bring its own magic.
    // TEMPLATE_ROOM keeps the read within the buffer.
    ssize_t count = read(fd, vendor, TEMPLATE_ROOM);
    // close may change errno, and the message below has to name the read's error.
    int read_errno = errno;
    close(fd);
    if (count < 0) {
        errno = read_errno;
        perror_exit(template_file_name);
    }
    printf("read %d bytes of vendor template\n", static_cast<int>(count));
    if (static_cast<size_t>(count) > BOOTP_MIN_VENDOR) {
        printf("warning: extended options in use (len > %d)\n", static_cast<int>(BOOTP_MIN_VENDOR));
        // The 300 bytes already include 64 of vendor area, so only the excess is added: a 100-byte
        // template gives 336. A template of 64 bytes or fewer leaves the length at 300.
        request_length += static_cast<size_t>(count) - BOOTP_MIN_VENDOR;
    }
}

void transmit_request(int socket_fd) {
    printf("Sending to %s", inet_ntoa(server_address.sin_addr));
    print_bootp_packet(byte_span(request_buffer, request_length), ntohs(sender_address.sin_port), 0, own_hw_address);
    printf("\n");
    // Flushed before the exchange goes on, because a forbidden call ends the process without
    // writing out what stdio still holds.
    fflush(stdout);
    if (sendto(socket_fd, request_buffer, request_length, 0, reinterpret_cast<const sockaddr*>(&server_address),
               sizeof server_address) < 0)
        perror_exit("sendto server");
}

void receive_one(int socket_fd) {
    // recvfrom overwrites this with the length of the sender's address, so it is set anew for each
    // call.
    socklen_t sender_length = sizeof sender_address;
    ssize_t n = recvfrom(socket_fd, reply_buffer, BUFFER_SIZE, 0, reinterpret_cast<sockaddr*>(&sender_address),
                         &sender_length);
    // An error or an empty datagram is not counted as a reply; the main loop simply waits again.
    if (n <= 0) return;
    // Short packets are not counted either, so retransmission goes on after one.
    if (static_cast<size_t>(n) < BOOTP_MIN_PACKET) {
        printf("received short packet\n");
        fflush(stdout);
        return;
    }
    ++reply_count;
    printf("Recvd from %s", inet_ntoa(sender_address.sin_addr));
#ifdef DORVISH_TEST_FORBIDDEN_CALL
    // Built for the tests alone: printing that reaches for a file, as a
    // decoding fault exploited from the network might.
    if (int fd = open("/etc/passwd", O_RDONLY); fd >= 0) close(fd);
#endif
    print_bootp_packet(byte_span(reply_buffer, static_cast<size_t>(n)), ntohs(sender_address.sin_port), 0,
                       own_hw_address);
    printf("\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        program_name = slash ? slash + 1 : argv[0];
    }
    // This first output also makes the C library set up the stdout buffer while the calls for that
    // are still allowed.
    printf("%s: version %s.%d\n", program_name, VERSION_TEXT, PATCH_LEVEL);

    if (uname(&host_identification) != 0) {
        fprintf(stderr, "%s: can't get hostname\n", program_name);
        finish(1);
    }
    host_node_name = host_identification.nodename;

    request_buffer = static_cast<uint8_t*>(malloc(BUFFER_SIZE));
    reply_buffer = static_cast<uint8_t*>(malloc(BUFFER_SIZE));
    if (!request_buffer || !reply_buffer) {
        printf("malloc failed\n");
        finish(1);
    }

    // Set before the arguments are parsed, so that -m can override it.
    std::memcpy(vendor_magic, RFC1048_COOKIE, 4);
    parse_arguments(argc, argv);
    if (!server_name) {
        printf("missing server name.\n");
        usage_exit();
    }

    int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_fd < 0) perror_exit("socket");

    server_address.sin_port = service_port("bootps", BOOTP_SERVER_PORT);
    resolve_server();

    client_address.sin_family = AF_INET;
    client_address.sin_addr.s_addr = htonl(INADDR_ANY);
    client_address.sin_port = service_port("bootpc", BOOTP_CLIENT_PORT);
    if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&client_address), sizeof client_address) < 0) {
        // Saved because perror may change errno before the test for EACCES. Port 68 is in the
        // range that normally needs privilege.
        int bind_errno = errno;
        perror("bind BOOTPC port");
        if (bind_errno == EACCES) fprintf(stderr, "You need to run this as root\n");
        finish(1);
    }

    build_request(socket_fd);
    // Nothing from here on needs a file, a name look-up or a privilege, and
    // everything from here on handles what the network sends.
    confine_process();

    reply_count = 0;
    retry_count = 0;
    put_u16(request_buffer + BOOTP_SECS, 0);
    transmit_request(socket_fd);

    // Each round waits up to one second. A datagram starts a new wait; silence ends the run with
    // status 0 if a reply has been counted, and otherwise leads to a retransmission.
    for (;;) {
        fd_set readable;
        // select overwrites the set, and on Linux the timeout as well, so both are built anew in
        // each round.
        FD_ZERO(&readable);
        FD_SET(socket_fd, &readable);
        timeval wait = {1, 0};
        int ready = select(socket_fd + 1, &readable, nullptr, nullptr, &wait);
        if (ready < 0) {
            perror("select");
            fprintf(stderr, "no response from %s\n", server_name);
            finish(1);
        }
        if (ready == 0) {
            if (reply_count > 0) finish(0);
            // Timeouts 1 to 10 each send again; the eleventh gives up, about eleven seconds after
            // the first request.
            if (++retry_count > MAX_RETRANSMISSIONS) {
                fprintf(stderr, "no response from %s\n", server_name);
                finish(1);
            }
            // With one-second waits the retry count stands for the seconds since the first
            // request, so the third repeat carries secs 3.
            put_u16(request_buffer + BOOTP_SECS, static_cast<unsigned>(retry_count));
            transmit_request(socket_fd);
            continue;
        }
        receive_one(socket_fd);
    }
}
