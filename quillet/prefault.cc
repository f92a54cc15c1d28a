#include "quillet/prefault.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

// One huge page per call, so that the owner, faulting in the same mapping
// from its start, soon finds pages the helper has populated, and a forget
// never waits long.
constexpr size_t step = 2 << 20;

struct range {
    char* start;
    size_t size;
};

bool overlap(range a, range b) { return a.size && b.size && a.start < b.start + b.size && b.start < a.start + a.size; }

// Everything below is guarded by the lock.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queued_work = PTHREAD_COND_INITIALIZER;
pthread_cond_t step_done = PTHREAD_COND_INITIALIZER;
std::array<range, 16> queue;  // oldest first; a mapping that finds it full is not populated
size_t queued;
range current;  // the mapping being populated, from its next step on
range busy;     // the step being populated, outside the lock
bool started;
bool unavailable;  // no thread, or the kernel cannot populate

void* populate_queued(void*) {
    pthread_mutex_lock(&lock);
    for (;;) {
        while (queued == 0 && current.size == 0) pthread_cond_wait(&queued_work, &lock);
        if (current.size == 0) {
            current = queue[0];
            std::move(queue.begin() + 1, queue.begin() + queued, queue.begin());
            --queued;
        }
        busy = {current.start, std::min(current.size, step)};
        current.start += busy.size;
        current.size -= busy.size;
        pthread_mutex_unlock(&lock);
        int rc = madvise(busy.start, busy.size, MADV_POPULATE_WRITE);
        int error = errno;
        pthread_mutex_lock(&lock);
        busy = {};
        // A failure ends the mapping's populating: its owner faults in the
        // rest.  A kernel without the call says EINVAL, and is not asked
        // again.
        if (rc != 0) current = {};
        if (rc != 0 && error == EINVAL) {
            unavailable = true;
            queued = 0;
        }
        pthread_cond_broadcast(&step_done);
    }
    return nullptr;
}

}  // namespace

void prefault(void* start, size_t size) {
    pthread_mutex_lock(&lock);
    if (!started) {
        started = true;
        pthread_t helper;
        pthread_attr_t attributes;
        // The helper needs next to no stack.
        bool created = pthread_attr_init(&attributes) == 0;
        if (created) {
            pthread_attr_setstacksize(&attributes, 256 << 10);
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            created = pthread_create(&helper, &attributes, populate_queued, nullptr) == 0;
            pthread_attr_destroy(&attributes);
        }
        unavailable = !created;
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
        while (overlap(busy, gone)) pthread_cond_wait(&step_done, &lock);
    }
    pthread_mutex_unlock(&lock);
}
