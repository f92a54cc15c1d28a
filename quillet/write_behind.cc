#include "quillet/write_behind.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t buffer_size = 1 << 20;
// The stream's own buffer, copied into ours whenever it is full.
constexpr size_t stream_buffer_size = 64 << 10;
// Every this many bytes the kernel is asked to start writing out, so that
// the disk works while the rest is formatted and the final fsync has little
// left to wait for.
constexpr size_t hint_bytes = 8 << 20;

// The open stream's state.  The fields the helper shares with the stream
// are guarded by the lock.
FILE* open_stream;
int fd = -1;
char* buffers[2];
size_t filling;     // the buffer the stream fills
size_t used;        // its bytes
size_t handed;      // bytes of the other one, handed to the helper
bool writing;       // shared: the helper writes the other buffer
bool stopping;      // shared: the stream is closing
int error;          // shared: the errno of the first failed write
size_t since_hint;  // of the writing side only
bool tried_thread;
bool threaded;
pthread_t helper;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

// Writes the bytes to the file: 0, or the errno of the failure.
int write_out(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<size_t>(n);
        since_hint += static_cast<size_t>(n);
    }
    if (since_hint >= hint_bytes) {
        // Only a hint: the fsync decides.
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        since_hint = 0;
    }
    return 0;
}

void* write_handed(void*) {
    pthread_mutex_lock(&lock);
    for (;;) {
        while (!writing && !stopping) pthread_cond_wait(&changed, &lock);
        if (!writing) break;
        const char* data = buffers[1 - filling];
        size_t size = handed;
        bool failed = error != 0;
        pthread_mutex_unlock(&lock);
        int failure = failed ? 0 : write_out(data, size);
        pthread_mutex_lock(&lock);
        if (failure && !error) error = failure;
        writing = false;
        pthread_cond_broadcast(&changed);
    }
    pthread_mutex_unlock(&lock);
    return nullptr;
}

// Hands the buffer being filled to the writing side, once the helper is
// done with the other one; the first failure so far, or 0.  The helper
// starts with the first full buffer: a file that fits into one is written
// on the caller's thread alone.
int hand_off() {
    if (!tried_thread && used == buffer_size) {
        tried_thread = true;
        threaded = pthread_create(&helper, nullptr, write_handed, nullptr) == 0;
    }
    if (!threaded) {
        if (used > 0 && !error) error = write_out(buffers[filling], used);
        used = 0;
        return error;
    }
    pthread_mutex_lock(&lock);
    while (writing) pthread_cond_wait(&changed, &lock);
    if (used > 0 && !error) {
        handed = used;
        writing = true;
        filling = 1 - filling;
        pthread_cond_broadcast(&changed);
    }
    used = 0;
    int failure = error;
    pthread_mutex_unlock(&lock);
    return failure;
}

// Waits until everything handed off is written; the first failure, or 0.
int wait_written() {
    int failure = hand_off();
    if (!threaded) return failure;
    pthread_mutex_lock(&lock);
    while (writing) pthread_cond_wait(&changed, &lock);
    failure = error;
    pthread_mutex_unlock(&lock);
    return failure;
}

ssize_t stream_write(void*, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        if (used == buffer_size) {
            if (int failure = hand_off()) {
                errno = failure;
                return 0;
            }
        }
        size_t n = std::min(size - done, buffer_size - used);
        memcpy(buffers[filling] + used, data + done, n);
        used += n;
        done += n;
    }
    return static_cast<ssize_t>(size);
}

void release_buffers() {
    free(buffers[0]);
    free(buffers[1]);
    buffers[0] = buffers[1] = nullptr;
}

int stream_close(void*) {
    int failure = wait_written();
    if (threaded) {
        pthread_mutex_lock(&lock);
        stopping = true;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        pthread_join(helper, nullptr);
    }
    release_buffers();
    open_stream = nullptr;
    int closed = close(fd);
    fd = -1;
    if (failure) {
        errno = failure;
        return EOF;
    }
    return closed == 0 ? 0 : EOF;
}

}  // namespace

FILE* write_behind_open(int file) {
    if (open_stream) return fdopen(file, "w");
    buffers[0] = static_cast<char*>(malloc(buffer_size));
    buffers[1] = static_cast<char*>(malloc(buffer_size));
    FILE* stream = nullptr;
    if (buffers[0] && buffers[1])
        stream = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, stream_write, nullptr, stream_close});
    if (!stream) {
        release_buffers();
        errno = ENOMEM;
        return nullptr;
    }
    setvbuf(stream, nullptr, _IOFBF, stream_buffer_size);
    open_stream = stream;
    fd = file;
    filling = used = handed = since_hint = 0;
    writing = stopping = false;
    error = 0;
    tried_thread = threaded = false;
    return stream;
}

int write_behind_sync(FILE* stream) {
    int failure = fflush(stream) == 0 ? 0 : (errno ? errno : EIO);
    if (stream == open_stream) {
        if (int written = wait_written(); !failure) failure = written;
        if (!failure && fsync(fd) != 0) failure = errno;
    } else if (!failure && fsync(fileno(stream)) != 0) {
        failure = errno;
    }
    if (failure) {
        errno = failure;
        return -1;
    }
    return 0;
}
