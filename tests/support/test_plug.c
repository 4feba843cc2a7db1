/* Test block plug-ins over a plain file.
 *
 * Built twice: "tplug" (names tplug://<path>) serves the file as it is;
 * with TPLUG_FAULT, "tfault" (names tfault://<path>) also misbehaves as its
 * environment asks:
 *   ZQ_TPLUG_BAD=a-b,c-d    reads touching these byte ranges fail
 *   ZQ_TPLUG_ERRNO=EIO      the errno of those failures (EIO, ETIMEDOUT, ENXIO)
 *   ZQ_TPLUG_TIMES=N        each range fails N times, then reads well (0: always)
 *   ZQ_TPLUG_SHORT_WRITE=O  writes stop at byte offset O (a write starting
 *                           there fails with ENOSPC)
 *   ZQ_TPLUG_WRITE_TIMES=N  only the first N writes that reach O are cut
 *   ZQ_TPLUG_LOG=path       one line per open, failed read and cut write
 * The query key fixed=1 makes the device fixed-size. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libblock/zq_disk_plug.h"

#ifdef TPLUG_FAULT
#define PLUG_NAME "tfault"
#else
#define PLUG_NAME "tplug"
#endif
#define PREFIX PLUG_NAME "://"

struct dev {
  int fd;
  int fixed;
  int eno;
};

static void note(const char* what, long long off, size_t len) {
  const char* log = getenv("ZQ_TPLUG_LOG");
  if (!log) return;
  FILE* f = fopen(log, "a");
  if (!f) return;
  fprintf(f, "%s %lld %zu\n", what, off, len);
  fclose(f);
}

#ifdef TPLUG_FAULT
#define MAX_BAD 16
static long long bad_from[MAX_BAD], bad_to[MAX_BAD];
static int bad_left[MAX_BAD];
static int bad_count = -1;
static int writes_cut = 0;

static void load_bad(void) {
  if (bad_count >= 0) return;
  bad_count = 0;
  const char* spec = getenv("ZQ_TPLUG_BAD");
  const char* times = getenv("ZQ_TPLUG_TIMES");
  const int n = times ? atoi(times) : 0;
  while (spec && *spec && bad_count < MAX_BAD) {
    char* end;
    bad_from[bad_count] = strtoll(spec, &end, 10);
    if (*end != '-') break;
    bad_to[bad_count] = strtoll(end + 1, &end, 10);
    bad_left[bad_count] = n > 0 ? n : -1;
    bad_count++;
    if (*end != ',') break;
    spec = end + 1;
  }
}

static int fault_errno(void) {
  const char* e = getenv("ZQ_TPLUG_ERRNO");
  if (e && strcmp(e, "ETIMEDOUT") == 0) return ETIMEDOUT;
  if (e && strcmp(e, "ENXIO") == 0) return ENXIO;
  return EIO;
}
#endif

const char* zq_disk_plug_name(void) { return PLUG_NAME; }
const char* zq_disk_plug_version(void) { return "1.0"; }
const char* zq_disk_plug_support_exts(void) { return PREFIX "*"; }
int zq_disk_plug_support_open(void) { return 1; }

int zq_disk_plug_init(const struct zq_disk_plug_init_rec* rec) {
  if (rec && rec->size == 8 && rec->log) rec->log(7, PLUG_NAME, __FILE__, __LINE__, __func__, 0, "init\n");
  return 0;
}

int zq_disk_plug_probe(const char* path, uint32_t oflags, void* plugin) {
  (void)oflags;
  (void)plugin;
  return strncmp(path, PREFIX, strlen(PREFIX)) == 0 ? 0 : -1;
}

void* zq_disk_plug_open(const char* path, uint32_t oflags, char* msg) {
  char file[4096];
  snprintf(file, sizeof(file), "%s", path + strlen(PREFIX));
  char* q = strchr(file, '?');
  const int fixed = q && strstr(q, "fixed=1") != NULL;
  if (q) *q = 0;
  const int rw = !(oflags & 1) && (oflags & 6);
  const int fd = open(file, rw ? (O_RDWR | ((oflags & 8) ? O_CREAT : 0)) : O_RDONLY, 0644);
  if (fd < 0) {
    snprintf(msg, ZQ_DISK_PLUG_MSG_SIZE, PLUG_NAME " open [%.2000s]: %s", file, strerror(errno));
    return NULL;
  }
  struct dev* d = calloc(1, sizeof(*d));
  if (!d) {
    close(fd);
    snprintf(msg, ZQ_DISK_PLUG_MSG_SIZE, "out of memory");
    return NULL;
  }
  d->fd = fd;
  d->fixed = fixed;
  note("open", 0, 0);
  return d;
}

int zq_disk_plug_close(void* h) {
  struct dev* d = h;
  close(d->fd);
  free(d);
  return 0;
}

int zq_disk_plug_last_errno(void* h) { return ((struct dev*)h)->eno; }

int64_t zq_disk_plug_fsize(void* h) { return lseek(((struct dev*)h)->fd, 0, SEEK_END); }
int32_t zq_disk_plug_sector_size(void* h) {
  (void)h;
  return 512;
}
int zq_disk_plug_is_fixed_size(void* h) { return ((struct dev*)h)->fixed; }

ssize_t zq_disk_plug_pread(void* h, void* buf, size_t len, int64_t offset) {
  struct dev* d = h;
#ifdef TPLUG_FAULT
  load_bad();
  for (int i = 0; i < bad_count; i++) {
    if (offset < bad_to[i] && offset + (int64_t)len > bad_from[i] && bad_left[i] != 0) {
      if (bad_left[i] > 0) bad_left[i]--;
      note("read", offset, len);
      d->eno = fault_errno();
      return -1;
    }
  }
#endif
  const ssize_t n = pread(d->fd, buf, len, offset);
  if (n < 0) d->eno = errno;
  return n;
}

ssize_t zq_disk_plug_pwrite(void* h, const void* buf, size_t len, int64_t offset) {
  struct dev* d = h;
#ifdef TPLUG_FAULT
  const char* at = getenv("ZQ_TPLUG_SHORT_WRITE");
  const char* times = getenv("ZQ_TPLUG_WRITE_TIMES");
  if (at && offset + (int64_t)len > atoll(at) && (!times || writes_cut < atoi(times))) {
    writes_cut++;
    note("write", offset, len);
    if (offset >= atoll(at)) {
      d->eno = ENOSPC;
      return -1;
    }
    len = (size_t)(atoll(at) - offset);
  }
#endif
  const ssize_t n = pwrite(d->fd, buf, len, offset);
  if (n < 0) d->eno = errno;
  return n;
}

int zq_disk_plug_sync(void* h) { return fsync(((struct dev*)h)->fd); }
