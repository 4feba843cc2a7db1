/* A failing disk for end-to-end tests, loaded with LD_PRELOAD.
 *
 * It wraps the C library's read, write and open calls and, for one file
 * only, makes some of them fail the way a damaged or full device does. Every
 * other file passes straight through. Settings come from the environment:
 *
 *   ZQ_FAULT_FILE=path          the file that misbehaves (matched by device
 *                               and inode, so any path to it counts)
 *   ZQ_FAULT_NAME=name          or: any regular file with this last path
 *                               component, wherever it lies (a file a run
 *                               makes in a directory of its own naming)
 *   ZQ_FAULT_READ=a-b,c-d       byte ranges [a, b): a read touching one fails
 *   ZQ_FAULT_READ_ERRNO=EIO     the errno of a failed read (name or number)
 *   ZQ_FAULT_TIMES=N            each range fails only its first N reads, then
 *                               reads normally (0 or unset: always fails)
 *   ZQ_FAULT_SKIP=N             each range lets its first N accesses through
 *                               before it starts failing
 *   ZQ_FAULT_WRITE=a-b,...      byte ranges where writes fail
 *   ZQ_FAULT_WRITE_ERRNO=ENOSPC the errno of a failed write
 *   ZQ_FAULT_SHORT_WRITE=N      the device ends at byte N: a write crossing N
 *                               stores only the bytes before it, a write at or
 *                               past N fails with ENOSPC
 *   ZQ_FAULT_SHORT_READ=N       the disk ends here, at byte N, though its size
 *                               says more: a read crossing N gets only the
 *                               bytes before it, a read at or past N gets 0
 *   ZQ_FAULT_OPEN_ERRNO=EACCES  every open of the file fails with this errno
 *   ZQ_FAULT_TRUNCATE_ERRNO=EIO every ftruncate of the file fails
 *   ZQ_FAULT_CLOSE_ERRNO=EIO    every close of the file reports this errno
 *                               (the descriptor is closed all the same, as a
 *                               network file system's failed write-back does)
 *   ZQ_FAULT_LOG=path           one line per open and per failed call
 *   ZQ_FAULT_MARK=path          "armed" once the shim has read its settings
 *                               (in each process that loads it), then one
 *                               "fired" line per fault it made happen: a
 *                               test tells from it that its fault fired
 *
 * Renames, links and removals by name (rename, renameat, renameat2, linkat,
 * unlink, unlinkat) of any file whose last path component starts with
 * ZQ_FAULT_MOVE_MATCH are logged ("move NAME") and may be slowed or fail:
 *   ZQ_FAULT_MOVE_DELAY_MS=N    each waits N ms first (after its log line,
 *                               so that a test can stop the run inside it)
 *   ZQ_FAULT_MOVE_FAIL=K        the K-th of them (from 1) fails ...
 *   ZQ_FAULT_MOVE_ERRNO=EIO     ... with this errno
 * and directories made (mkdir, mkdirat) whose last component starts with
 * ZQ_FAULT_MKDIR_MATCH return only ZQ_FAULT_MKDIR_DELAY_US microseconds
 * after they were made, so that another process can act in between; so do
 *   ZQ_FAULT_CHOWN_DELAY_MS=N   an fchown of such a directory (N ms, before
 *                               the owner changes)
 *   ZQ_FAULT_CREATE_MATCH=name  an open that creates a file whose last
 *   ZQ_FAULT_CREATE_DELAY_MS=N  component starts with name (N ms, after it
 *                               was made and before anything is written)
 * each logging "mkdir NAME", "chown NAME" or "create NAME" before it waits,
 * so that a test can stop the run inside the wait.
 *
 * Offsets of read() and write() are the descriptor's current position.
 *
 * The shim does nothing until its constructor has run. Before that the
 * process is still starting: a sanitizer's start-up makes the folder of its
 * log_path through mkdir before the C library has the environment (so the
 * settings cannot be read yet) and while the sanitizer cannot yet serve the
 * calls the shim would make (its pthread_once and dlsym deadlock ThreadSanitizer's
 * start-up). Such calls go straight to the system. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define MAX_RANGES 32

struct range {
  int64_t from, to;
  int hits; /* failures so far (atomic) */
  int seen; /* accesses so far, for ZQ_FAULT_SKIP (atomic) */
};

struct range_set {
  struct range r[MAX_RANGES];
  int n;
};

static struct {
  const char* path;
  const char* name;
  int have_id;
  dev_t dev;
  ino_t ino;
  struct range_set reads, writes;
  int read_errno, write_errno, open_errno, truncate_errno, close_errno;
  int times, skip;
  int64_t short_at; /* -1: off */
  int64_t read_end; /* -1: off */
  const char* log;
  const char* mark;
  const char *move_match, *mkdir_match, *create_match;
  int move_delay_ms, move_fail, move_errno, mkdir_delay_us, chown_delay_ms, create_delay_ms;
  int moves; /* matching moves so far (atomic) */
} g;

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static int g_ready; /* set by the constructor (atomic) */

static int ready(void) { return __atomic_load_n(&g_ready, __ATOMIC_ACQUIRE); }

static int parse_errno(const char* s, int def) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EIO", EIO},         {"ENXIO", ENXIO},         {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
               {"EPERM", EPERM},     {"ETIMEDOUT", ETIMEDOUT}, {"EPROTO", EPROTO}, {"ENOENT", ENOENT},
               {"EBADMSG", EBADMSG}, {"EILSEQ", EILSEQ}};
  if (s == NULL || *s == '\0') return def;
  for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
    if (strcmp(s, names[i].name) == 0) return names[i].value;
  return atoi(s) > 0 ? atoi(s) : def;
}

static void parse_ranges(const char* s, struct range_set* set) {
  set->n = 0;
  while (s != NULL && *s != '\0' && set->n < MAX_RANGES) {
    char* end;
    long long a = strtoll(s, &end, 0);
    if (*end != '-') break;
    long long b = strtoll(end + 1, &end, 0);
    set->r[set->n].from = a;
    set->r[set->n].to = b;
    set->r[set->n].hits = 0;
    set->r[set->n].seen = 0;
    set->n++;
    s = *end == ',' ? end + 1 : NULL;
  }
}

static void init(void) {
  g.path = getenv("ZQ_FAULT_FILE");
  g.name = getenv("ZQ_FAULT_NAME");
  parse_ranges(getenv("ZQ_FAULT_READ"), &g.reads);
  parse_ranges(getenv("ZQ_FAULT_WRITE"), &g.writes);
  g.read_errno = parse_errno(getenv("ZQ_FAULT_READ_ERRNO"), EIO);
  g.write_errno = parse_errno(getenv("ZQ_FAULT_WRITE_ERRNO"), ENOSPC);
  g.open_errno = parse_errno(getenv("ZQ_FAULT_OPEN_ERRNO"), 0);
  g.truncate_errno = parse_errno(getenv("ZQ_FAULT_TRUNCATE_ERRNO"), 0);
  g.close_errno = parse_errno(getenv("ZQ_FAULT_CLOSE_ERRNO"), 0);
  const char* t = getenv("ZQ_FAULT_TIMES");
  g.times = t ? atoi(t) : 0;
  const char* k = getenv("ZQ_FAULT_SKIP");
  g.skip = k ? atoi(k) : 0;
  const char* sw = getenv("ZQ_FAULT_SHORT_WRITE");
  g.short_at = sw && *sw ? strtoll(sw, NULL, 0) : -1;
  const char* sr = getenv("ZQ_FAULT_SHORT_READ");
  g.read_end = sr && *sr ? strtoll(sr, NULL, 0) : -1;
  g.log = getenv("ZQ_FAULT_LOG");
  g.mark = getenv("ZQ_FAULT_MARK");
  g.move_match = getenv("ZQ_FAULT_MOVE_MATCH");
  const char* md = getenv("ZQ_FAULT_MOVE_DELAY_MS");
  g.move_delay_ms = md ? atoi(md) : 0;
  const char* mf = getenv("ZQ_FAULT_MOVE_FAIL");
  g.move_fail = mf ? atoi(mf) : 0;
  g.move_errno = parse_errno(getenv("ZQ_FAULT_MOVE_ERRNO"), EIO);
  g.mkdir_match = getenv("ZQ_FAULT_MKDIR_MATCH");
  const char* kd = getenv("ZQ_FAULT_MKDIR_DELAY_US");
  g.mkdir_delay_us = kd ? atoi(kd) : 0;
  const char* cd = getenv("ZQ_FAULT_CHOWN_DELAY_MS");
  g.chown_delay_ms = cd ? atoi(cd) : 0;
  g.create_match = getenv("ZQ_FAULT_CREATE_MATCH");
  const char* nd = getenv("ZQ_FAULT_CREATE_DELAY_MS");
  g.create_delay_ms = nd ? atoi(nd) : 0;
}

/* Appends n bytes to the file at path without going through the wrapped
 * calls. */
static void append_to(const char* path, const char* text, size_t n) {
  if (path == NULL) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)syscall(SYS_write, fd, text, n);
  syscall(SYS_close, fd);
}

static void mark_fired(void) { append_to(g.mark, "fired\n", 6); }

/* Appends one line to the log; a line that tells of a fault the shim made
 * happen (fired) also marks the mark file. */
static void log_fault(int fired, const char* fmt, ...) {
  if (fired) mark_fired();
  if (g.log == NULL) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  if (n >= (int)sizeof(line)) n = sizeof(line) - 1;
  append_to(g.log, line, (size_t)n);
}

#define log_line(...) log_fault(0, __VA_ARGS__)
#define log_fired(...) log_fault(1, __VA_ARGS__)

__attribute__((constructor)) static void shim_start(void) {
  pthread_once(&g_once, init);
  __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
  append_to(g.mark, "armed\n", 6);
}

/* The target's identity is taken the first time it exists (an output file
 * may be created by the run itself). */
static int is_target_stat(const struct stat* st) {
  if (!g.have_id) {
    struct stat t;
    if (g.path == NULL || stat(g.path, &t) != 0) return 0;
    g.dev = t.st_dev;
    g.ino = t.st_ino;
    g.have_id = 1;
  }
  return st->st_dev == g.dev && st->st_ino == g.ino;
}

/* Whether the file open at fd has the last path component asked for. */
static int has_target_name(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof(path) - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  const char* last = strrchr(path, '/');
  return strcmp(last ? last + 1 : path, g.name) == 0;
}

static int is_target_fd(int fd) {
  if (!ready()) return 0;
  if (g.path == NULL && g.name == NULL) return 0;
  struct stat st;
  int saved = errno;
  int r = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (g.name ? has_target_name(fd) : is_target_stat(&st));
  errno = saved;
  return r;
}

static int is_target_path(int dirfd, const char* path) {
  if (!ready()) return 0;
  if (g.path == NULL || g.open_errno == 0) return 0;
  struct stat st;
  int saved = errno;
  int r = fstatat(dirfd, path, &st, 0) == 0 && is_target_stat(&st);
  errno = saved;
  return r;
}

static int64_t cur_offset(int fd) {
  int saved = errno;
  off_t o = lseek(fd, 0, SEEK_CUR);
  errno = saved;
  return o;
}

/* 1 when an access of len bytes at off must fail (a range still failing). */
static int hits_range(struct range_set* set, int64_t off, size_t len) {
  if (off < 0 || len == 0) return 0;
  for (int i = 0; i < set->n; i++) {
    struct range* r = &set->r[i];
    if (off < r->to && off + (int64_t)len > r->from) {
      if (g.skip > 0 && __atomic_fetch_add(&r->seen, 1, __ATOMIC_SEQ_CST) < g.skip) continue;
      if (g.times > 0 && __atomic_fetch_add(&r->hits, 1, __ATOMIC_SEQ_CST) >= g.times) continue;
      return 1;
    }
  }
  return 0;
}

static size_t iov_len(const struct iovec* v, int n) {
  size_t s = 0;
  for (int i = 0; i < n; i++) s += v[i].iov_len;
  return s;
}

static int read_fails(int fd, int64_t off, size_t len) {
  if (!is_target_fd(fd)) return 0;
  if (off == -1) off = cur_offset(fd);
  if (!hits_range(&g.reads, off, len)) return 0;
  log_fired("read %lld %zu fail %d\n", (long long)off, len, g.read_errno);
  errno = g.read_errno;
  return 1;
}

/* The bytes of a read of len at off that the disk still has (its end at
 * ZQ_FAULT_SHORT_READ). */
static size_t read_room(int fd, int64_t off, size_t len) {
  if (!is_target_fd(fd) || g.read_end < 0) return len;
  if (off == -1) off = cur_offset(fd);
  if (off + (int64_t)len <= g.read_end) return len;
  size_t room = off >= g.read_end ? 0 : (size_t)(g.read_end - off);
  log_fired("read %lld %zu short %zu\n", (long long)off, len, room);
  return room;
}

/* A copy of the vector v cut to room bytes; its entry count. */
static int cut_vector(const struct iovec* v, int n, size_t room, struct iovec* out) {
  int k = 0;
  for (int i = 0; i < n && room > 0; i++, k++) {
    out[k] = v[i];
    if (out[k].iov_len > room) out[k].iov_len = room;
    room -= out[k].iov_len;
  }
  return k;
}

/* -1: fail with errno set; otherwise the number of bytes the device takes. */
static ssize_t write_room(int fd, int64_t off, size_t len) {
  if (!is_target_fd(fd)) return (ssize_t)len;
  if (off == -1) off = cur_offset(fd);
  if (hits_range(&g.writes, off, len)) {
    log_fired("write %lld %zu fail %d\n", (long long)off, len, g.write_errno);
    errno = g.write_errno;
    return -1;
  }
  if (g.short_at >= 0 && off + (int64_t)len > g.short_at) {
    if (off >= g.short_at) {
      log_fired("write %lld %zu full\n", (long long)off, len);
      errno = ENOSPC;
      return -1;
    }
    log_fired("write %lld %zu short %lld\n", (long long)off, len, (long long)(g.short_at - off));
    return (ssize_t)(g.short_at - off);
  }
  return (ssize_t)len;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t read(int fd, void* buf, size_t len) {
  if (read_fails(fd, -1, len)) return -1;
  return REAL(read)(fd, buf, read_room(fd, -1, len));
}

ssize_t pread(int fd, void* buf, size_t len, off_t off) {
  if (read_fails(fd, off, len)) return -1;
  return REAL(pread)(fd, buf, read_room(fd, off, len), off);
}

ssize_t pread64(int fd, void* buf, size_t len, off64_t off) {
  if (read_fails(fd, off, len)) return -1;
  return REAL(pread64)(fd, buf, read_room(fd, off, len), off);
}

/* Vectored reads past the disk's end go through a cut copy of the vector. */
#define CUT_VECTOR(v, n, room)                                    \
  struct iovec cut[(n) > 0 ? (n) : 1];                            \
  int cut_n = cut_vector((v), (n), (room), cut);                  \
  if (cut_n == 0) return 0

ssize_t readv(int fd, const struct iovec* v, int n) {
  if (read_fails(fd, -1, iov_len(v, n))) return -1;
  size_t room = read_room(fd, -1, iov_len(v, n));
  if (room == iov_len(v, n)) return REAL(readv)(fd, v, n);
  CUT_VECTOR(v, n, room);
  return REAL(readv)(fd, cut, cut_n);
}

ssize_t preadv(int fd, const struct iovec* v, int n, off_t off) {
  if (read_fails(fd, off, iov_len(v, n))) return -1;
  size_t room = read_room(fd, off, iov_len(v, n));
  if (room == iov_len(v, n)) return REAL(preadv)(fd, v, n, off);
  CUT_VECTOR(v, n, room);
  return REAL(preadv)(fd, cut, cut_n, off);
}

ssize_t preadv64(int fd, const struct iovec* v, int n, off64_t off) {
  if (read_fails(fd, off, iov_len(v, n))) return -1;
  size_t room = read_room(fd, off, iov_len(v, n));
  if (room == iov_len(v, n)) return REAL(preadv64)(fd, v, n, off);
  CUT_VECTOR(v, n, room);
  return REAL(preadv64)(fd, cut, cut_n, off);
}

ssize_t write(int fd, const void* buf, size_t len) {
  ssize_t room = write_room(fd, -1, len);
  return room < 0 ? -1 : REAL(write)(fd, buf, (size_t)room);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
  ssize_t room = write_room(fd, off, len);
  return room < 0 ? -1 : REAL(pwrite)(fd, buf, (size_t)room, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off64_t off) {
  ssize_t room = write_room(fd, off, len);
  return room < 0 ? -1 : REAL(pwrite64)(fd, buf, (size_t)room, off);
}

/* Vectored writes are refused only as a whole: the tests' writers use the
 * plain calls, and a partial vector would need its own splitting. 0 when the
 * write may go ahead, -1 with errno set. */
static int vector_room(int fd, int64_t off, const struct iovec* v, int n) {
  size_t len = iov_len(v, n);
  ssize_t room = write_room(fd, off, len);
  if (room >= 0 && (size_t)room < len) {
    errno = ENOSPC;
    room = -1;
  }
  return room < 0 ? -1 : 0;
}

ssize_t writev(int fd, const struct iovec* v, int n) {
  return vector_room(fd, -1, v, n) < 0 ? -1 : REAL(writev)(fd, v, n);
}

ssize_t pwritev(int fd, const struct iovec* v, int n, off_t off) {
  return vector_room(fd, off, v, n) < 0 ? -1 : REAL(pwritev)(fd, v, n, off);
}

ssize_t pwritev64(int fd, const struct iovec* v, int n, off64_t off) {
  return vector_room(fd, off, v, n) < 0 ? -1 : REAL(pwritev64)(fd, v, n, off);
}

/* Opens: counted in the log, refused when asked. */
static int open_check(int dirfd, const char* path) {
  if (is_target_path(dirfd, path)) {
    log_fired("open %s fail %d\n", path, g.open_errno);
    errno = g.open_errno;
    return -1;
  }
  return 0;
}

static void open_note(int fd) {
  if (fd >= 0 && g.log != NULL && is_target_fd(fd)) log_line("open\n");
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

static int last_starts(const char* path, const char* prefix);

/* Sleeps ms milliseconds (or us microseconds), through interruptions. */
static void pause_for(long us) {
  struct timespec t = {us / 1000000, (us % 1000000) * 1000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

/* A wait of a matching call, logged first (errno kept). */
static void wait_logged(const char* what, const char* path, long us) {
  int saved = errno;
  const char* last = strrchr(path, '/');
  log_line("%s %s\n", what, last ? last + 1 : path);
  mark_fired();
  pause_for(us);
  errno = saved;
}

static void create_wait(int fd, int flags, const char* path) {
  if (fd < 0 || !(flags & O_CREAT) || g.create_delay_ms <= 0 || !last_starts(path, g.create_match)) return;
  wait_logged("create", path, (long)g.create_delay_ms * 1000L);
}

/* The four open calls differ only in their parameters. */
#define WRAP_OPEN(NAME, PARAMS, DIRFD, ARGS)    \
  int NAME PARAMS {                             \
    va_list ap;                                 \
    va_start(ap, flags);                        \
    mode_t mode = mode_arg(flags, ap);          \
    va_end(ap);                                 \
    if (open_check(DIRFD, path) < 0) return -1; \
    int fd = REAL(NAME) ARGS;                   \
    open_note(fd);                              \
    if (ready()) create_wait(fd, flags, path);  \
    return fd;                                  \
  }

WRAP_OPEN(open, (const char* path, int flags, ...), AT_FDCWD, (path, flags, mode))
WRAP_OPEN(open64, (const char* path, int flags, ...), AT_FDCWD, (path, flags, mode))
WRAP_OPEN(openat, (int dirfd, const char* path, int flags, ...), dirfd, (dirfd, path, flags, mode))
WRAP_OPEN(openat64, (int dirfd, const char* path, int flags, ...), dirfd, (dirfd, path, flags, mode))

/* Cutting and closing: refused when asked. */
static int truncate_fails(int fd, int64_t len) {
  if (!ready()) return 0;
  if (g.truncate_errno == 0 || !is_target_fd(fd)) return 0;
  log_fired("ftruncate %lld fail %d\n", (long long)len, g.truncate_errno);
  errno = g.truncate_errno;
  return 1;
}

int ftruncate(int fd, off_t len) { return truncate_fails(fd, len) ? -1 : REAL(ftruncate)(fd, len); }

int ftruncate64(int fd, off64_t len) { return truncate_fails(fd, len) ? -1 : REAL(ftruncate64)(fd, len); }

int close(int fd) {
  if (!ready()) return (int)syscall(SYS_close, fd);
  int target = g.close_errno != 0 && is_target_fd(fd);
  int r = REAL(close)(fd);
  if (r == 0 && target) {
    log_fired("close fail %d\n", g.close_errno);
    errno = g.close_errno;
    return -1;
  }
  return r;
}

/* Renames, links and removals: logged, slowed and failed when asked. */
static int last_starts(const char* path, const char* prefix) {
  if (prefix == NULL || *prefix == '\0' || path == NULL) return 0;
  const char* last = strrchr(path, '/');
  return strncmp(last ? last + 1 : path, prefix, strlen(prefix)) == 0;
}

static int move_check(const char* path) {
  if (!ready() || !last_starts(path, g.move_match)) return 0;
  int n = __atomic_add_fetch(&g.moves, 1, __ATOMIC_SEQ_CST);
  const char* last = strrchr(path, '/');
  log_line("move %s\n", last ? last + 1 : path);
  if (g.move_delay_ms > 0) {
    mark_fired();
    pause_for((long)g.move_delay_ms * 1000L);
  }
  if (g.move_fail > 0 && n == g.move_fail) {
    log_fired("move %s fail %d\n", last ? last + 1 : path, g.move_errno);
    errno = g.move_errno;
    return -1;
  }
  return 0;
}

int rename(const char* from, const char* to) { return move_check(from) < 0 ? -1 : REAL(rename)(from, to); }

int renameat(int fd, const char* from, int tofd, const char* to) {
  return move_check(from) < 0 ? -1 : REAL(renameat)(fd, from, tofd, to);
}

int renameat2(int fd, const char* from, int tofd, const char* to, unsigned int flags) {
  return move_check(from) < 0 ? -1 : REAL(renameat2)(fd, from, tofd, to, flags);
}

int linkat(int fd, const char* from, int tofd, const char* to, int flags) {
  return move_check(from) < 0 ? -1 : REAL(linkat)(fd, from, tofd, to, flags);
}

int unlink(const char* path) { return move_check(path) < 0 ? -1 : REAL(unlink)(path); }

int unlinkat(int fd, const char* path, int flags) {
  return move_check(path) < 0 ? -1 : REAL(unlinkat)(fd, path, flags);
}

static void mkdir_wait(int rc, const char* path) {
  if (rc != 0 || g.mkdir_delay_us <= 0 || !last_starts(path, g.mkdir_match)) return;
  wait_logged("mkdir", path, g.mkdir_delay_us);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  if (ready() && g.chown_delay_ms > 0) {
    char link[64], path[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n > 0) {
      path[n] = 0;
      if (last_starts(path, g.mkdir_match)) wait_logged("chown", path, (long)g.chown_delay_ms * 1000L);
    }
  }
  return REAL(fchown)(fd, uid, gid);
}

int mkdir(const char* path, mode_t mode) {
  if (!ready()) return (int)syscall(SYS_mkdirat, AT_FDCWD, path, mode);
  int rc = REAL(mkdir)(path, mode);
  mkdir_wait(rc, path);
  return rc;
}

int mkdirat(int fd, const char* path, mode_t mode) {
  if (!ready()) return (int)syscall(SYS_mkdirat, fd, path, mode);
  int rc = REAL(mkdirat)(fd, path, mode);
  mkdir_wait(rc, path);
  return rc;
}
