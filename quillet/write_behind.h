// A stream whose bytes a helper thread writes to the file while the caller
// formats the next ones.
//
// Writing a large file costs its writer the kernel's copy of every buffer
// into the page cache.  This stream collects what it is given in one of two
// large buffers and hands each full one to a helper thread, which writes it
// and asks the kernel to start writing it out, while the caller fills the
// other.  Without a thread the stream writes on the caller's thread, the
// same way.  A failed write is reported by a later write of the stream, by
// the sync and by the close; once one failed, nothing more is written.
#pragma once

#include <cstdio>

// A stream that writes to fd and closes it when it is closed; null when
// memory runs out.  One such stream is open at a time: while it is, a second
// one is a plain stream of the descriptor.
FILE* write_behind_open(int fd);

// Flushes the stream, waits until every byte given to it is in the file and
// makes the file durable (fsync): 0, or -1 with the errno of the step that
// failed.  Works on any stream of a file.
int write_behind_sync(FILE* stream);
