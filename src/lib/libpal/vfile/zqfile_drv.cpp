/*
 * Supplies two built-in drivers, one over the file layer and one over descriptors. A small
 * registry maps driver ids to driver records. The default driver is a writable copy of the file
 * layer's slots, made on first use. Registry entry 0 points at that copy, so replacing the
 * default's slots also changes what the file id resolves to. The registry fills itself on the
 * first lookup if zqfile_drv_register has not run.
 */
#include "libpal/vfile/zqfile_drv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/os/os_file.h"
#include "libpal/vfile/zqfile_imp.h"

extern const zqfile_drv zqfile_text_drv;
extern const zqfile_drv zqfile_tmp_drv;
extern const zqfile_drv zqfile_cmd_drv;

namespace {

os_file* as_file(intptr_t h) { return reinterpret_cast<os_file*>(h); }

intptr_t file_open(void*, const char* path, uint32_t flags) {
  return reinterpret_cast<intptr_t>(os_file_open(path, flags));
}
// os_file_close reports success as 1; this maps it to the driver's 0/-1.
int file_close(intptr_t h) { return os_file_close(as_file(h)) == 1 ? 0 : -1; }
int64_t file_size(intptr_t h) { return os_file_size(as_file(h)); }
int64_t file_seek(intptr_t h, int64_t off, int whence) { return os_file_seek(as_file(h), off, whence); }
ssize_t file_read(intptr_t h, void* buf, size_t len) { return os_file_read(as_file(h), buf, len); }
ssize_t file_write(intptr_t h, const void* buf, size_t len) { return os_file_write(as_file(h), buf, len); }
int file_flush(intptr_t h) { return os_file_fsync(as_file(h)) == 1 ? 0 : -1; }

// No mount or umount slots, and the private word stays null, so file_open ignores its first
// argument.
const zqfile_drv kFileDrv = {nullptr,   nullptr,   file_open,  file_close, file_size,
                             file_seek, file_read, file_write, file_flush, nullptr};

// Descriptor driver: the handle is the descriptor + 1.
int fd_of(intptr_t h) { return static_cast<int>(h - 1); }
// The descriptor is the handle minus 1, so descriptor 0 does not become handle 0, the "no handle"
// value.
int fd_close(intptr_t h) { return close(fd_of(h)) == 0 ? 0 : -1; }
int64_t fd_size(intptr_t h) {
  struct stat st;
  return fstat(fd_of(h), &st) == 0 ? st.st_size : -1;
}
int64_t fd_seek(intptr_t h, int64_t off, int whence) { return lseek(fd_of(h), off, whence); }
ssize_t fd_read(intptr_t h, void* buf, size_t len) { return zqf_fd_read(fd_of(h), buf, len); }
ssize_t fd_write(intptr_t h, const void* buf, size_t len) { return zqf_fd_write(fd_of(h), buf, len); }
int fd_flush(intptr_t h) { return fsync(fd_of(h)) == 0 ? 0 : -1; }

// The open slot is empty, so this driver cannot open a path; it only serves handles made
// elsewhere.
const zqfile_drv kFdDrv = {nullptr, nullptr, nullptr,  fd_close, fd_size,
                           fd_seek, fd_read, fd_write, fd_flush, nullptr};

struct drv_entry {
  int id;
  const zqfile_drv* drv;
};
// Lookup stops at the first id of -1, and the last slot stays -1 as the end mark.
drv_entry g_drv_table[6] = {{-1, nullptr}, {-1, nullptr}, {-1, nullptr},
                            {-1, nullptr}, {-1, nullptr}, {-1, nullptr}};

zqfile_drv g_default_drv;
bool g_default_set = false;

}  // namespace

// Retries only after a signal interruption; other errors and short counts go back to the caller.
ssize_t zqf_fd_read(int fd, void* buf, size_t len) {
  ssize_t r;
  do r = read(fd, buf, len);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t zqf_fd_write(int fd, const void* buf, size_t len) {
  ssize_t r;
  do r = write(fd, buf, len);
  while (r < 0 && errno == EINTR);
  return r;
}

void zqfile_drv_register() {
  // Points at the default copy rather than kFileDrv, so a replaced default takes effect for this
  // id too.
  g_drv_table[0] = {ZQFILE_DRV_FILE, zqfile_get_default_drv()};
  g_drv_table[1] = {ZQFILE_DRV_TMP, &zqfile_tmp_drv};
  g_drv_table[2] = {ZQFILE_DRV_TEXT, &zqfile_text_drv};
  g_drv_table[3] = {ZQFILE_DRV_CMD, &zqfile_cmd_drv};
  g_drv_table[4] = {ZQFILE_DRV_FD, &kFdDrv};
  g_drv_table[5] = {-1, nullptr};
}

const zqfile_drv* zqfile_drv_find(int id) {
  if (g_drv_table[0].drv == nullptr) zqfile_drv_register();
  for (const drv_entry& e : g_drv_table) {
    if (e.id == -1) break;
    if (e.id == id) return e.drv;
  }
  return nullptr;
}

zqfile_drv* zqfile_get_default_drv() {
  // Copying on first use gives zqfile_set_default_drv a writable record to change.
  if (!g_default_set) {
    g_default_drv = kFileDrv;
    g_default_set = true;
  }
  return &g_default_drv;
}

void zqfile_set_default_drv(const zqfile_drv* drv) {
  zqfile_drv* d = zqfile_get_default_drv();
  // Only seven slots are copied: mount, umount and size keep their current values. Installing
  // kFdDrv, for example, leaves size as file_size.
  if (!drv) drv = &kFileDrv;
  d->open = drv->open;
  d->close = drv->close;
  d->seek = drv->seek;
  d->read = drv->read;
  d->write = drv->write;
  d->flush = drv->flush;
  d->priv = drv->priv;
}
