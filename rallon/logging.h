// The system log: identifier "rallon", the process id in every line,
// facility daemon.  Every message of the daemon goes through here.
#pragma once

namespace rallon {

void log_open();
// Keeps errno as it was, so a caller can log and then report errno.
void log_message(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rallon
