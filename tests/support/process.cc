/*
 * Starts programs with fork and exec, with their standard streams on pipes, and collects output
 * and exit status without threads. start() returns a background that owns the pid and our pipe
 * ends; wait_exit() alternates between waitpid and drain(), which moves the data both ways. run()
 * and stop() are built on wait_exit() and add the killing. Each child is noted after the fork and
 * forgotten once reaped. Separately, a handler installed at static initialisation reports who sent
 * the test process a SIGTERM or SIGHUP.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/leftovers.h"

namespace support {

std::string program_path(const std::string& name) { return std::string(ORVANE_BIN_DIR) + "/" + name; }

void copy_program(const std::string& program, const std::string& path) {
    auto bytes = read_file(program);
    if (!bytes) throw std::runtime_error("copy_program: cannot read " + program);
    write_file(path, *bytes, 0755);
}

program_copy::program_copy(const std::string& program) {
    if (chmod(dir.path.c_str(), 0755) != 0)
        throw std::runtime_error("program_copy: chmod " + dir.path + ": " + strerror(errno));
    // For "/b/bin/x" this takes "x". Without a slash, rfind gives npos, npos + 1 wraps to 0, and
    // the whole name is used.
    path = dir / program.substr(program.rfind('/') + 1);
    copy_program(program, path);
}

bool is_root() { return geteuid() == 0; }

namespace {

using clock = std::chrono::steady_clock;

// A test process ended by a signal from outside says who sent it: a stray
// SIGTERM or SIGHUP in a busy suite is otherwise a mystery.  Only the test
// process itself reports (its children leave their output as it is), and a
// handler a test installs itself is left alone.
pid_t reporting_pid;

// Runs inside a signal handler, so it works on a caller's buffer and allocates nothing. Text that
// does not fit is cut, and one byte always stays free for a terminator. NULs become spaces because
// /proc/PID/cmdline separates arguments with them.
void append_text(char* out, size_t* used, size_t size, const char* text, size_t length) {
    for (size_t i = 0; i < length && *used + 1 < size; ++i) out[(*used)++] = text[i] ? text[i] : ' ';
}

void append_number(char* out, size_t* used, size_t size, long value) {
    char digits[24];
    size_t n = 0;
    // Negating in unsigned arithmetic keeps the most negative long well defined.
    unsigned long v = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // Digits come out lowest first, so 120 is stored as "021" and written out backwards below.
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0 && n < sizeof digits);
    if (value < 0) append_text(out, used, size, "-", 1);
    while (n > 0) append_text(out, used, size, &digits[--n], 1);
}

void report_sender(int sig, siginfo_t* info, void*) {
    // Forked children inherit the handler but have another pid, so they skip the report and just
    // die of the signal.
    if (getpid() == reporting_pid) {
        char text[512];
        size_t used = 0;
        const char* what = sig == SIGTERM ? "\ntest process: SIGTERM from pid " : "\ntest process: SIGHUP from pid ";
        append_text(text, &used, sizeof text, what, strlen(what));
        append_number(text, &used, sizeof text, info->si_pid);
        append_text(text, &used, sizeof text, " (", 2);
        char path[64] = "/proc/";
        size_t path_used = strlen(path);
        append_number(path, &path_used, sizeof path, info->si_pid);
        append_text(path, &path_used, sizeof path, "/cmdline", 8);
        path[path_used] = '\0';
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char cmdline[200];
            ssize_t n = read(fd, cmdline, sizeof cmdline);
            close(fd);
            if (n > 0) append_text(text, &used, sizeof text, cmdline, static_cast<size_t>(n));
        }
        append_text(text, &used, sizeof text, ")\n", 2);
        ssize_t ignored = write(STDERR_FILENO, text, used);
        (void)ignored;
    }
    // The signal is blocked while its handler runs, so the raised one stays pending until the
    // handler returns. The process then ends by that same signal, and its parent sees the true
    // cause.
    signal(sig, SIG_DFL);
    raise(sig);
}

[[maybe_unused]] const bool sender_reports_installed = [] {
    reporting_pid = getpid();
    for (int sig : {SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // Anything but the default is left in place, including a signal ignored on purpose, as
        // under nohup.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction report {};
        report.sa_sigaction = report_sender;
        report.sa_flags = SA_SIGINFO | SA_RESETHAND;
        sigemptyset(&report.sa_mask);
        sigaction(sig, &report, nullptr);
    }
    return true;
}();

// Needs a non-blocking descriptor: EAGAIN means empty for now and leaves it open. End of file or
// another error closes it and sets it to -1, which callers take to mean the stream is finished.
void read_some(int& fd, std::string& into) {
    if (fd < 0) return;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) { into.append(buf, static_cast<size_t>(n)); continue; }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        close(fd);
        fd = -1;
        return;
    }
}

// Until the standard streams are placed, the message goes to the test's own stderr, afterwards
// into the run's err. _exit avoids running the test's exit handlers and flushing its copied stdio
// buffers in the child.
[[noreturn]] void child_fail(const char* what) {
    dprintf(2, "support::run: %s: %s\n", what, strerror(errno));
    _exit(127);
}

// Runs in the forked child and never returns to start(): it ends in exec or child_fail. With fds
// {7, 0}, descriptor 7 is first duplicated to 900 or above, the pipes take 0 to 2, and then the
// duplicate replaces 0.
void exec_child(const run_spec& spec, int in_fd, int out_fd, int err_fd) {
    // Handed-over descriptors go out of the way first, so that placing the
    // standard streams cannot clobber them.
    constexpr int parking = 900;
    std::vector<std::pair<int, int>> handed;
    for (auto [from, to] : spec.fds) {
        int parked = fcntl(from, F_DUPFD, parking);
        if (parked < 0) child_fail("park handed descriptor");
        handed.emplace_back(parked, to);
    }
    if (spec.stdin_null) in_fd = open("/dev/null", O_RDONLY);
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) child_fail("dup2");
    for (auto [parked, to] : handed)
        if (dup2(parked, to) < 0) child_fail("dup2 handed descriptor");
    // Closes the parked duplicates and whatever else came from the test below 1024, keeping only
    // the requested targets.
    for (int fd = 3; fd < 1024; ++fd) {
        bool keep = false;
        for (auto [parked, to] : handed) keep = keep || fd == to;
        if (!keep) close(fd);
    }
    // An ignored signal stays ignored across exec, so the program would otherwise not die on a
    // broken pipe.
    signal(SIGPIPE, SIG_DFL);
    if (spec.groups) {
        if (setgroups(spec.groups->size(), spec.groups->data()) != 0) child_fail("setgroups");
    }
    if (spec.rgid || spec.egid) {
        // An id of -1 means unchanged. The saved id is not set here, since exec copies the
        // effective id into it.
        gid_t r = spec.rgid.value_or(static_cast<gid_t>(-1)), e = spec.egid.value_or(static_cast<gid_t>(-1));
        if (setresgid(r, e, static_cast<gid_t>(-1)) != 0) child_fail("setresgid");
    }
    // Uids come last because giving up root also gives up the right to change groups and gids.
    if (spec.ruid || spec.euid) {
        uid_t r = spec.ruid.value_or(static_cast<uid_t>(-1)), e = spec.euid.value_or(static_cast<uid_t>(-1));
        if (setresuid(r, e, static_cast<uid_t>(-1)) != 0) child_fail("setresuid");
    }
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) child_fail("chdir");
    if (spec.in_child && !spec.in_child()) _exit(127);

    std::vector<std::string> args = spec.argv.empty() ? std::vector<std::string>{spec.path} : spec.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An env that is set but empty gives the program no variables at all, unlike nullopt.
    if (spec.env) {
        std::vector<std::string> env = *spec.env;
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(spec.path.c_str(), argv.data(), envp.data());
    } else {
        execv(spec.path.c_str(), argv.data());
    }
    // Reached only when exec failed, so a missing program shows up as status 127 with the reason
    // in err.
    child_fail(spec.path.c_str());
}

// Exit code 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and signal 9.
run_result decode(int wstatus) {
    run_result r;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    return r;
}

}  // namespace

background start(const run_spec& spec) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    background bg;
    bg.pid = fork();
    if (bg.pid < 0) throw std::runtime_error("fork");
    if (bg.pid == 0) exec_child(spec, in[0], out[1], err[1]);
    note_process(bg.pid);
    // The child's ends must be closed here, or our own copy of a write end would keep the output
    // pipes from ever reaching end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Stdin is fed from the wait loop, never from a thread: the tests enter
    // namespaces in-process, which the kernel allows only while single-threaded.
    bg.in_data = spec.stdin_data;
    bg.in_fd = in[1];
    // Affects our end only; the child's end is a separate open file and stays blocking.
    fcntl(bg.in_fd, F_SETFL, O_NONBLOCK);
    // With nothing to send, closing at once lets the child read end of file immediately.
    if (bg.in_data.empty()) { close(bg.in_fd); bg.in_fd = -1; }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    bg.out_fd = out[0];
    bg.err_fd = err[0];
    return bg;
}

void background::drain() {
    while (in_fd >= 0) {
        // A pipe may take only part: of 100000 bytes a first write might accept 65536, and in_off
        // makes the next call continue there. EAGAIN leaves the rest pending, another error drops
        // it, and completion closes the pipe so the child sees end of file.
        ssize_t n = write(in_fd, in_data.data() + in_off, in_data.size() - in_off);
        if (n > 0) in_off += static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if ((n < 0 && errno != EAGAIN) || in_off == in_data.size()) { close(in_fd); in_fd = -1; }
        break;
    }
    read_some(out_fd, out);
    read_some(err_fd, err);
}

// Returns nothing both on timeout and when the exit was already collected. Draining on every pass
// keeps a child with much output from blocking on a full pipe. The exit is checked before the
// deadline, so a zero timeout still notices a finished child.
std::optional<run_result> background::wait_exit(std::chrono::milliseconds timeout) {
    if (pid < 0) return std::nullopt;
    auto deadline = clock::now() + timeout;
    for (;;) {
        int ws;
        pid_t got = waitpid(pid, &ws, WNOHANG);
        if (got == pid) {
            forget_process(pid);
            pid = -1;
            // The pipes may still hold output (or be held open by grandchildren): read what is there.
            auto until = clock::now() + std::chrono::milliseconds(500);
            while ((out_fd >= 0 || err_fd >= 0) && clock::now() < until) {
                drain();
                if (out_fd >= 0 || err_fd >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            run_result r = decode(ws);
            // Copied rather than moved, so that a later stop() can still return the output.
            r.out = out;
            r.err = err;
            return r;
        }
        drain();
        if (clock::now() >= deadline) return std::nullopt;
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // Sleeps at most 10 ms, since an exit alone need not wake poll; entries with descriptor -1
        // are ignored.
        poll(fds, 3, 10);
    }
}

run_result background::stop(std::chrono::milliseconds grace) {
    // The exit was collected earlier: the output is given again, but status keeps its default of
    // -1.
    if (pid < 0) {
        run_result r;
        r.out = out;
        r.err = err;
        return r;
    }
    kill(pid, SIGTERM);
    if (auto r = wait_exit(grace)) return *r;
    kill(pid, SIGKILL);
    auto r = wait_exit(std::chrono::milliseconds(5000));
    return r.value_or(run_result{});
}

// Swapping hands the target's former process to o, whose destructor then kills it. Moving into a
// new object leaves o empty.
background& background::operator=(background&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(out_fd, o.out_fd);
    std::swap(err_fd, o.err_fd);
    std::swap(in_fd, o.in_fd);
    std::swap(out, o.out);
    std::swap(err, o.err);
    std::swap(in_data, o.in_data);
    std::swap(in_off, o.in_off);
    return *this;
}

background::~background() {
    // Goes straight to SIGKILL, without the grace period of stop(), and reaps the child so that no
    // zombie remains.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        forget_process(pid);
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
}

run_result run(const run_spec& spec) {
    background bg = start(spec);
    if (auto r = bg.wait_exit(spec.timeout)) return *r;
    // The second wait reaps the child and keeps the output written before the kill, so a timed-out
    // result normally also carries signal 9.
    kill(bg.pid, SIGKILL);
    auto r = bg.wait_exit(std::chrono::milliseconds(5000)).value_or(run_result{});
    r.timed_out = true;
    return r;
}

run_result run_program(const std::string& name, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
    run_spec spec;
    spec.path = program_path(name);
    spec.argv.push_back(name);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = timeout;
    return run(spec);
}

std::string describe(const run_result& r) {
    std::string s = "status " + std::to_string(r.status);
    if (r.signal) s += ", signal " + std::to_string(r.signal);
    if (r.timed_out) s += ", timed out";
    s += "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
    return s;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    // The predicate is tested before the clock, so it runs at least once, and once more after the
    // final sleep.
    while (!pred()) {
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace support
