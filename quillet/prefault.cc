#include "quillet/prefault.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "quillet/processors.h"

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

// One huge page per call, so that the owner, faulting in the same mapping
// from its start, soon finds pages the helpers have populated, and a forget
// never waits long.
constexpr size_t step = 2 << 20;

struct range {
    char* start;
    size_t size;
};

bool overlap(range a, range b) { return a.size && b.size && a.start < b.start + b.size && b.start < a.start + a.size; }

// Fresh memory of a virtual machine may first have to be backed by its
// host, which is slow for one thread but scales over several: a few helpers
// populate consecutive steps of the same mapping.
constexpr size_t max_helpers = 4;

// Everything below is guarded by the lock.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queued_work = PTHREAD_COND_INITIALIZER;
pthread_cond_t step_done = PTHREAD_COND_INITIALIZER;
std::array<range, 16> queue;  // oldest first; a mapping that finds it full is not populated
size_t queued;
range current;  // the mapping being populated, from its next step on
std::array<range, max_helpers> busy;  // the step each helper populates, outside the lock
bool started;
size_t helpers;    // 0: no thread could be started
bool unavailable;  // no thread, or the kernel cannot populate

bool busy_with(range gone) {
    return std::any_of(busy.begin(), busy.begin() + helpers, [&](range r) { return overlap(r, gone); });
}

void* populate_queued(void* slot) {
    range& mine = busy[reinterpret_cast<uintptr_t>(slot)];
    pthread_mutex_lock(&lock);
    for (;;) {
        while (queued == 0 && current.size == 0) pthread_cond_wait(&queued_work, &lock);
        if (current.size == 0) {
            current = queue[0];
            std::move(queue.begin() + 1, queue.begin() + queued, queue.begin());
            --queued;
        }
        mine = {current.start, std::min(current.size, step)};
        current.start += mine.size;
        current.size -= mine.size;
        if (current.size > 0 || queued > 0) pthread_cond_signal(&queued_work);
        pthread_mutex_unlock(&lock);
        int rc = madvise(mine.start, mine.size, MADV_POPULATE_WRITE);
        int error = errno;
        pthread_mutex_lock(&lock);
        // A failure ends the populating of the mapping at hand: its owner
        // faults in the rest.  A kernel without the call says EINVAL, and is
        // not asked again.
        if (rc != 0) current = {};
        if (rc != 0 && error == EINVAL) {
            unavailable = true;
            queued = 0;
        }
        mine = {};
        pthread_cond_broadcast(&step_done);
    }
    return nullptr;
}

// As many helpers as there are processors besides the caller's, at most
// max_helpers.
size_t helpers_wanted() {
    size_t available = usable_processors();
    return available <= 1 ? 1 : std::min(available - 1, max_helpers);
}

void start_helpers() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    // A helper needs next to no stack.
    pthread_attr_setstacksize(&attributes, 256 << 10);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (size_t wanted = helpers_wanted(); helpers < wanted; ++helpers) {
        pthread_t helper;
        void* slot = reinterpret_cast<void*>(static_cast<uintptr_t>(helpers));
        if (pthread_create(&helper, &attributes, populate_queued, slot) != 0) break;
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace

void prefault(void* start, size_t size) {
    pthread_mutex_lock(&lock);
    if (!started) {
        started = true;
        start_helpers();
        unavailable = helpers == 0;
    }
    if (!unavailable && queued < queue.size()) {
        queue[queued++] = {static_cast<char*>(start), size};
        pthread_cond_signal(&queued_work);
    }
    pthread_mutex_unlock(&lock);
}

void prefault_forget(void* start, size_t size) {
    range gone{static_cast<char*>(start), size};
    pthread_mutex_lock(&lock);
    if (started) {
        auto end = std::remove_if(queue.begin(), queue.begin() + queued, [&](range r) { return overlap(r, gone); });
        queued = static_cast<size_t>(end - queue.begin());
        if (overlap(current, gone)) current = {};
        while (busy_with(gone)) pthread_cond_wait(&step_done, &lock);
    }
    pthread_mutex_unlock(&lock);
}
