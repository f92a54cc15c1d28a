// Fresh memory faulted in by helper threads, ahead of its use.
//
// The kernel clears every fresh page on its first touch.  A database of a
// million lines fills a few hundred MiB, and clearing them in page faults of
// the threads that parse the file is a large share of their time.  Helper
// threads populate large fresh mappings from their start while their owners
// go on with their work, so most pages are ready when the owners reach
// them.  Nothing depends on it: without the threads, or with a kernel that
// cannot populate a mapping, pages are faulted in on first use as always.
#pragma once

#include <cstddef>

// Asks the helpers to populate the fresh private mapping [start, start+size).
void prefault(void* start, size_t size);

// Called before the mapping is unmapped: the helpers drop what they have
// not populated of it yet, and the call returns once none of them touches it.
void prefault_forget(void* start, size_t size);
