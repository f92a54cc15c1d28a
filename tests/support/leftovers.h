// What a test makes outside its own process (named network namespaces,
// child processes, the private mount namespaces of its sandboxes, temporary
// directories) outlives
// a test process that ends without running its destructors: exit(), an
// abort, a sanitizer's report, or SIGKILL from the suite's timeout.  The
// helpers note each such thing here when they make it and forget it when
// they remove it; a guardian process watches the test process and, when it
// ends, removes whatever is still noted and says so on stderr.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace support {

// The guardian is started on first use, from the namespaces the test
// process is in then; mount_sandbox starts it before leaving them.
void start_guardian();
pid_t guardian_pid();

void note_netns(const std::string& name);  // /run/netns/NAME
void forget_netns(const std::string& name);
void note_process(pid_t pid);               // ended with SIGKILL
void forget_process(pid_t pid);
void note_temp_dir(const std::string& path);  // removed with its contents
void forget_temp_dir(const std::string& path);
// Every process left in this mount namespace is ended.  The guardian keeps
// a copy of the descriptor, so that the namespace's inode number names no
// other namespace while it is noted.
void note_mount_namespace(int ns_fd);
void forget_mount_namespace(int ns_fd);

// Ends with SIGKILL every process but this one in one of these namespaces
// ("net:[INODE]", "mnt:[INODE]", as /proc/PID/ns names them), waiting up
// to ten seconds until none is left; false when some stayed.  The caller
// holds the namespaces (a descriptor of each): the kernel gives a freed
// namespace's number to the next one made.
bool end_processes_in(const std::set<std::string>& namespaces);

}  // namespace support
