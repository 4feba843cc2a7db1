// Reads and writes of streams (pipes, FIFOs, sockets, terminals) that give
// up when their owner asks. Such a call waits for the other end, which may
// never come: it waits in short slices and looks at an abort flag between
// them, so that a stop request is served within one slice.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct os_file;

// The length of one wait, in milliseconds.
constexpr int OS_FILE_STREAM_SLICE_MS = 100;

// Kinds of stream.
enum : uint8_t { OS_FILE_STREAM_PIPE = 1, OS_FILE_STREAM_SOCKET = 2, OS_FILE_STREAM_CHAR = 3 };

struct os_file_stream {
  int fd;        // the file's descriptor; -1 when it is no stream
  int nb_fd;     // own non-blocking description of a pipe or FIFO written to, or -1
  uint8_t kind;  // pipe or FIFO, socket, terminal or other character device
};

// Fills s for the file: true when it is a stream. A stream written to gets
// a description of its own (writable) that never blocks, so no other user of
// the pipe sees a changed descriptor.
bool os_file_stream_init(os_file_stream* s, os_file* file, bool writable);
void os_file_stream_exit(os_file_stream* s);

// Waits until the stream can be read (or written): 1 ready (also at its
// end or on an error, which the call then reports), -1 with errno
// ECANCELED when it is not ready and *abort is set, or -1 with poll's
// errno.
int os_file_stream_wait(const os_file_stream* s, bool for_write, const volatile int32_t* abort);

// Waits until the FIFO at path has its other end, a writer when it is to be
// read or a reader when it is to be written: 1 ready, 0 when path is no
// FIFO, -1 with errno (ECANCELED when *abort is set first). Opening a FIFO
// waits in the system, where no stop request reaches it; after this wait it
// does not. hold receives descriptors of both ends (or -1), to be closed
// with os_file_stream_fifo_release once the FIFO is open: while they are
// held, neither that open nor the partner waits or sees the other end gone,
// even when the partner has already left.
int os_file_stream_wait_fifo(const char* path, bool for_write, const volatile int32_t* abort, int hold[2]);
void os_file_stream_fifo_release(int hold[2]);

// Writes all len bytes, waiting as above between pieces: len, or -1 with
// errno (ECANCELED when aborted, even after a part was written).
ssize_t os_file_stream_write(const os_file_stream* s, os_file* file, const void* buf, size_t len,
                             const volatile int32_t* abort);
