// The file look-ups behind the file operators.  None of them reports an
// error: a file that cannot be examined simply makes the answer "no".
#pragma once

#include <sys/stat.h>
#include <time.h>

// stat() of the name, following symbolic links.  The empty name fails with
// ENOENT without asking the system.
bool stat_operand(const char* name, struct stat* status);

// Whether the process may read (4), write (2) or execute (1) the file, by the
// owner / group / others class rule with the super-user's exceptions.
bool effective_access(const char* name, int access_mode);

bool file_modification_time(const char* name, time_t* seconds);

// Same device and inode, both looked up with stat() (the empty name goes to
// the system, which refuses it).
bool same_file(const char* first, const char* second);
