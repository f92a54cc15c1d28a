/*
 * Passes messages on to syslog; log_open has to run before the first one, which would otherwise
 * carry the default identifier and facility.
 */
#include "rallon/logging.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>

#include "rallon/config.h"

namespace rallon {

void log_open() { openlog(SYSLOG_IDENT, LOG_PID, LOG_DAEMON); }

void log_message(int priority, const char* format, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
    errno = saved;
}

}  // namespace rallon
