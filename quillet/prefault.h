// Fresh memory faulted in by a second thread, ahead of its use.
//
// The kernel clears every fresh page on its first touch.  A database of a
// million lines fills a few hundred MiB, and clearing them in page faults of
// the thread that parses the file is a large share of its time.  A helper
// thread populates large fresh mappings from their start while their owner
// goes on with its work, so most pages are ready when the owner reaches
// them.  Nothing depends on it: without the thread, or with a kernel that
// cannot populate a mapping, pages are faulted in on first use as always.
#pragma once

#include <cstddef>

// Asks the helper to populate the fresh private mapping [start, start+size).
void prefault(void* start, size_t size);

// Called before the mapping is unmapped: the helper drops what it has not
// populated of it yet, and the call returns once the helper no longer
// touches it.
void prefault_forget(void* start, size_t size);
