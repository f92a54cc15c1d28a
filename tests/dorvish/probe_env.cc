/*
 * Builds the jobs and packets that the probe tests share. A world writes its three configuration
 * files when it is constructed; client() and on_server() then describe a run whose in_child hook
 * moves the new process into the right namespace. exchange() starts such a run and polls the
 * responder and the process in turn, collecting requests until the process ends or time runs out.
 * The jobs refer to the world's files and namespaces by path, so the world must outlive their
 * runs.
 */
#include "dorvish/probe_env.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

namespace probe {

std::string world::default_hosts() {
    return std::string("127.0.0.1 localhost\n") + CLIENT_ADDRESS + " " + CLIENT_NAME + "\n" + SERVER_ADDRESS + " " +
           SERVER_NAME + "\n";
}

std::string world::default_services() { return "bootps 67/udp\nbootpc 68/udp\n"; }

world::world(const std::string& hosts_text, const std::string& services_text) {
    support::write_file(files / "hosts", hosts_text);
    // With files as the one source, name lookups do not go out to DNS.
    support::write_file(files / "nsswitch.conf", "hosts: files\nservices: files\n");
    support::write_file(files / "services", services_text);
}

support::run_spec world::client(const std::vector<std::string>& args) const {
    support::run_spec job;
    job.path = support::program_path("dorvish");
    job.argv = {"dorvish"};
    job.argv.insert(job.argv.end(), args.begin(), args.end());
    job.stdin_null = true;
    std::string ns_path = "/run/netns/" + hosts.a.name;
    std::string dir = files.path;
    // The hook reports failure by returning false. It holds copies of its strings, not a pointer
    // to the world.
    job.in_child = [ns_path, dir]() {
        int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return false;
        close(ns);
        // The new host name and mount namespaces must come before sethostname() and the mounts,
        // which would otherwise change the machine that runs the tests.
        if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) return false;
        if (sethostname(CLIENT_NAME, std::char_traits<char>::length(CLIENT_NAME)) != 0) return false;
        // Without private propagation the bind mounts below could spread back to the parent mount
        // namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        for (const char* name : {"hosts", "nsswitch.conf", "services"}) {
            std::string src = dir + "/" + name, dst = std::string("/etc/") + name;
            if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        }
        return true;
    };
    return job;
}

support::run_spec world::on_server(const std::vector<std::string>& argv) const {
    support::run_spec job;
    job.path = argv.at(0);
    job.argv = argv;
    job.stdin_null = true;
    std::string ns_path = "/run/netns/" + hosts.b.name;
    // Just the network namespace changes here; the server program keeps the machine's host name
    // and /etc.
    job.in_child = [ns_path]() {
        int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return false;
        close(ns);
        return true;
    };
    return job;
}

exchange_result exchange(const world& w, support::udp_responder& server, const std::vector<std::string>& args,
                         const script& answer, std::chrono::milliseconds timeout) {
    return exchange(w.client(args), server, answer, timeout);
}

exchange_result exchange(const support::run_spec& job, support::udp_responder& server, const script& answer,
                         std::chrono::milliseconds timeout) {
    exchange_result result;
    result.started = std::chrono::steady_clock::now();
    support::background bg = support::start(job);
    result.pid = bg.pid;
    auto deadline = result.started + timeout;
    for (;;) {
        // The 20 ms wait also paces the loop, since the exit check below does not wait.
        if (auto request = server.receive(std::chrono::milliseconds(20))) {
            result.requests.push_back(*request);
            if (answer) answer(result.requests.size() - 1, result.requests.back(), server);
        }
        if (auto done = bg.wait_exit(std::chrono::milliseconds(0))) {
            result.run = *done;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            result.run = bg.stop();
            result.run.timed_out = true;
            break;
        }
    }
    while (auto late = server.receive(std::chrono::milliseconds(0))) result.requests.push_back(*late);
    return result;
}

void drop_late_reply_retransmissions(exchange_result& x) {
    size_t kept = 1;
    while (kept < x.requests.size()) {
        const auto& r = x.requests[kept];
        // secs is big-endian at offset 8. A request too short to hold it counts as 0, which cannot
        // equal kept and so ends the scan.
        unsigned secs = r.bytes.size() >= 10 ? (static_cast<uint8_t>(r.bytes[8]) << 8 | static_cast<uint8_t>(r.bytes[9])) : 0;
        if (secs != kept) break;
        ++kept;
    }
    if (kept == 1) return;
    std::string out;
    size_t start = 0;
    while (start < x.run.out.size()) {
        size_t end = x.run.out.find('\n', start);
        end = end == std::string::npos ? x.run.out.size() : end + 1;
        std::string line = x.run.out.substr(start, end - start);
        // The first request has secs 0, which the printer leaves out, so its line stays.
        bool retransmission = line.rfind("Sending to ", 0) == 0 && line.find(" secs:") != std::string::npos;
        if (!retransmission) out += line;
        start = end;
    }
    x.run.out = out;
    // With secs 0, 1, 2 kept is 3, and the requests at index 1 and 2 go.
    x.requests.erase(x.requests.begin() + 1, x.requests.begin() + static_cast<long>(kept));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts, while a final newline adds no empty line.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string packet(uint8_t op, size_t length) {
    std::string p(length, '\0');
    p[0] = static_cast<char>(op);
    // Cookie and end tag need bytes 236 to 240; a shorter packet gets op and zeros.
    if (length >= 241) put(p, 236, {99, 130, 83, 99, 255});
    return p;
}

void put(std::string& p, size_t offset, std::initializer_list<int> bytes) {
    // at() throws past the end, so a wrong offset neither grows the packet nor writes outside it.
    for (int b : bytes) p.at(offset++) = static_cast<char>(b);
}

}  // namespace probe
