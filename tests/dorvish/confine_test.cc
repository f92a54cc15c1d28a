// What a probe may still do once it waits for replies: the ids and the
// system-call filter that the kernel shows for the running probe, a call
// that the filter forbids, and the refusal to go on when root cannot be
// given up.
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dorvish/probe_env.h"

namespace {

using probe::SERVER_ADDRESS;
using probe::SERVER_NAME;

const std::string VERSION_LINE = "dorvish: version 1.0.0";

// The process id of the probe that sent a request: its xid.
pid_t sender_pid(const support::udp_datagram& request) {
    const auto* b = reinterpret_cast<const uint8_t*>(request.bytes.data());
    return static_cast<pid_t>(uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7]);
}

// The lines of /proc/PID/status that say what the process may do.
std::map<std::string, std::string> rights_of(pid_t pid) {
    std::map<std::string, std::string> fields;
    auto status = support::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return fields;
    for (const std::string& line : probe::lines(*status)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        if (key != "Uid" && key != "Gid" && key != "Groups" && key != "CapEff" && key != "NoNewPrivs" &&
            key != "Seccomp")
            continue;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[key] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

std::string four_times(unsigned id) {
    std::string s = std::to_string(id);
    return s + "\t" + s + "\t" + s + "\t" + s;
}

// Answers the first request once the probe's rights have been read.
probe::script read_rights_then_answer(std::map<std::string, std::string>& seen) {
    return [&seen](size_t index, const support::udp_datagram& request, support::udp_responder& server) {
        if (index != 0) return;
        seen = rights_of(sender_pid(request));
        server.send_to(request.from, probe::packet(2));
    };
}

struct ConfineTest : probe::scripted_server_test {};

TEST_F(ConfineTest, ProbeRunByRootWaitsAsTheUnprivilegedAccountUnderTheFilter) {
    const passwd* user = getpwnam(DORVISH_RUN_AS_USER);
    const group* run_group = getgrnam(DORVISH_RUN_AS_GROUP);
    ASSERT_TRUE(user && run_group) << "this machine lacks " DORVISH_RUN_AS_USER " or " DORVISH_RUN_AS_GROUP;
    const uid_t uid = user->pw_uid;
    const gid_t gid = run_group->gr_gid;

    std::map<std::string, std::string> seen;
    auto x = probe::exchange(*w, *server, {"-f", "pxe/boot.img", SERVER_NAME}, read_rights_then_answer(seen));
    probe::drop_late_reply_retransmissions(x);
    ASSERT_EQ(x.run.status, 0) << support::describe(x.run);
    EXPECT_EQ(probe::lines(x.run.out).size(), 3u) << x.run.out;
    EXPECT_EQ(x.run.err, "");
    EXPECT_EQ(seen, (std::map<std::string, std::string>{
                        {"Uid", four_times(uid)},
                        {"Gid", four_times(gid)},
                        {"Groups", ""},
                        {"CapEff", "0000000000000000"},
                        {"NoNewPrivs", "1"},
                        {"Seccomp", "2"},
                    }));
}

// Someone who may bind the client port without being root (here every user
// of the client host may) keeps their ids and is narrowed all the same.
TEST_F(ConfineTest, ProbeRunByAnotherUserKeepsItsIdsUnderTheFilter) {
    ASSERT_EQ(w->hosts.a.exec("sh -c 'echo 0 > /proc/sys/net/ipv4/ip_unprivileged_port_start'"), 0);
    constexpr unsigned ID = 4321;  // no account: the probe never looks it up
    support::program_copy dorvish(support::program_path("dorvish"));
    support::run_spec job;
    job.path = dorvish.path;
    job.argv = {"dorvish", "-h", SERVER_ADDRESS};
    job.stdin_null = true;
    job.groups = std::vector<gid_t>{};
    job.rgid = job.egid = ID;
    job.ruid = job.euid = ID;

    std::map<std::string, std::string> seen;
    probe::exchange_result x;
    {
        support::netns_enter client(w->hosts.a);
        x = probe::exchange(job, *server, read_rights_then_answer(seen));
    }
    probe::drop_late_reply_retransmissions(x);
    ASSERT_EQ(x.run.status, 0) << support::describe(x.run);
    EXPECT_EQ(x.run.err, "");
    EXPECT_EQ(seen, (std::map<std::string, std::string>{
                        {"Uid", four_times(ID)},
                        {"Gid", four_times(ID)},
                        {"Groups", ""},
                        {"CapEff", "0000000000000000"},
                        {"NoNewPrivs", "1"},
                        {"Seccomp", "2"},
                    }));
}

TEST_F(ConfineTest, ForbiddenCallWhilePrintingAReplyStopsTheProbeWithAReport) {
    support::run_spec job = w->client({SERVER_NAME});
    job.path = FORBIDDEN_CALL_PROBE;
    auto x = probe::exchange(job, *server, [](size_t index, const auto& request, auto& srv) {
        if (index == 0) srv.send_to(request.from, probe::packet(2));
    });
    probe::drop_late_reply_retransmissions(x);
    EXPECT_EQ(x.run.status, 1) << support::describe(x.run);
    EXPECT_EQ(x.run.err, "dorvish: stopped: system call openat (" + std::to_string(SYS_openat) +
                             ") is not allowed while probing\n");
    // The line being printed when the call came is lost with the process.
    auto out = probe::lines(x.run.out);
    ASSERT_EQ(out.size(), 2u) << x.run.out;
    EXPECT_EQ(out[0], VERSION_LINE);
    EXPECT_EQ(out[1].substr(0, 20), "Sending to 10.77.0.2");
}

// Without the account to continue as, the probe stops before it sends.
TEST_F(ConfineTest, MissingAccountEndsTheRunBeforeTheRequest) {
    struct row {
        const char* file;
        std::string content;
        std::string err;
    } rows[] = {
        {"passwd", "root:x:0:0:root:/root:/bin/sh\n", DORVISH_RUN_AS_USER ": unknown user, cannot give up root\n"},
        {"group", "root:x:0:\n", DORVISH_RUN_AS_GROUP ": unknown group, cannot give up root\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        const std::string replacement = w->files / r.file;
        support::write_file(replacement, r.content);
        support::run_spec job = w->client({SERVER_NAME});
        const std::string target = std::string("/etc/") + r.file;
        auto enter_client = job.in_child;
        job.in_child = [enter_client, replacement, target] {
            return enter_client() && mount(replacement.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        auto x = probe::exchange(job, *server, nullptr);
        EXPECT_EQ(x.run.status, 1) << support::describe(x.run);
        EXPECT_EQ(x.run.out, VERSION_LINE + "\n");
        EXPECT_EQ(x.run.err, r.err);
        EXPECT_TRUE(x.requests.empty());
    }
}

}  // namespace
