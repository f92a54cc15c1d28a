// The number of processors this process may run on, which bounds how many
// threads a phase of the work is worth splitting over.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstddef>

inline size_t usable_processors() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<size_t>(CPU_COUNT(&cpus));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 1;
}
