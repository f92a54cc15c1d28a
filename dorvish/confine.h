// Narrowing the probe once it is set up: a probe run by root gives up root
// for an unprivileged account, and every probe then forbids itself every
// system call but those of the exchange of datagrams, so that nothing it
// receives from the network is decoded with rights it no longer needs.
#pragma once

namespace dorvish {

// Drops root (when the process has it) for the account and group of the
// build settings DORVISH_RUN_AS_USER and DORVISH_RUN_AS_GROUP, sets
// no-new-privileges and installs the system-call filter.  Called after the
// last step that needs files, name look-ups or privileges.  Any failure is
// reported on standard error and ends the process with status 1; it never
// returns with the old rights.  A call that the filter forbids later ends
// the process with status 1 after a line that names the call.
void confine_process();

}  // namespace dorvish
