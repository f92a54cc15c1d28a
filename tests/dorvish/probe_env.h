// The probe's test world: a client host and a server host (network
// namespaces joined by veth), and a run of dorvish on the client with its own
// host name and its own /etc/hosts, /etc/nsswitch.conf and /etc/services, so
// that both names resolve from files alone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/udp_responder.h"

namespace probe {

constexpr const char* CLIENT_ADDRESS = "10.77.0.1";
constexpr const char* SERVER_ADDRESS = "10.77.0.2";
constexpr const char* CLIENT_NAME = "probe-client";
constexpr const char* SERVER_NAME = "boot-server";

struct world {
    support::host_pair hosts{CLIENT_ADDRESS, SERVER_ADDRESS};  // a: client, b: server
    support::temp_dir files;
    // hosts_text and services_text become the client's /etc/hosts and /etc/services.
    world(const std::string& hosts_text = default_hosts(), const std::string& services_text = default_services());
    static std::string default_hosts();
    static std::string default_services();
    // A run of build/bin/dorvish with these arguments on the client host.
    support::run_spec client(const std::vector<std::string>& args) const;
    // A run of another program (argv[0] its path) on the server host.
    support::run_spec on_server(const std::vector<std::string>& argv) const;
};

// A test with a world and the scripted server listening on port 67 of the
// server host.
struct scripted_server_test : ::testing::Test {
    void SetUp() override {
        if (!support::is_root()) GTEST_SKIP() << "needs root (namespaces); runs in CI as root";
        w = std::make_unique<world>();
        server = std::make_unique<support::udp_responder>(w->hosts.b, SERVER_ADDRESS, 67);
    }
    std::unique_ptr<world> w;
    std::unique_ptr<support::udp_responder> server;
};

struct exchange_result {
    support::run_result run;
    std::vector<support::udp_datagram> requests;
    std::chrono::steady_clock::time_point started;
    pid_t pid = -1;
};

// Called for each request as it arrives (index from 0), to answer it.
using script = std::function<void(size_t index, const support::udp_datagram& request, support::udp_responder& server)>;

// Runs the client against the responder until the client exits (bounded by
// timeout), answering requests through the script.
exchange_result exchange(const world& w, support::udp_responder& server, const std::vector<std::string>& args,
                         const script& answer, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
// The same with a run made by the caller (another binary, other ids).
exchange_result exchange(const support::run_spec& job, support::udp_responder& server, const script& answer,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// On a loaded machine a reply can take longer than the probe's one-second
// wait, and the probe then rightly retransmits.  For tests about something
// else, this takes such retransmissions out of the result: the requests after
// the first that carry the next secs value, and their "Sending to" lines.  The
// probe counts secs only after a whole second without a reply; when they
// arrived says little on a loaded machine, where the responder may take in
// the first request late.  Anything else stays, so a probe that sends too
// often still fails the test, and the schedule itself has a test of its own.
void drop_late_reply_retransmissions(exchange_result& x);

// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string& text);

// A 300-byte (or longer) BOOTP packet of zeros, with op and the RFC 1048
// cookie and end tag unless told otherwise.
std::string packet(uint8_t op, size_t length = 300);
void put(std::string& p, size_t offset, std::initializer_list<int> bytes);

}  // namespace probe
