// The drivers that serve a text (given, or a command's output) and the
// anonymous temporary file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_popen.h"
#include "libpal/vfile/zqfile_drv.h"
#include "libpal/vfile/zqfile_imp.h"

namespace {

struct text_handle {
  const char* text;
  int64_t pos;
  int64_t len;
  os_perrno* proc;  // command driver only
  char* owned;      // the copy of the text, or the command's captured output
};

text_handle* as_text(intptr_t h) { return reinterpret_cast<text_handle*>(h); }

// The text is copied: as the default driver it is handed the name an open
// parsed into a buffer of its own, which is gone once the open returns.
intptr_t text_open(void*, const char* text, uint32_t) {
  if (!text) return 0;
  auto* t = static_cast<text_handle*>(os_zalloc(sizeof(text_handle)));
  char* copy = os_strdup(text);
  if (!t || !copy) {
    os_free(t);
    os_free(copy);
    return 0;
  }
  t->owned = copy;
  t->text = copy;
  t->len = static_cast<int64_t>(strlen(copy));
  return reinterpret_cast<intptr_t>(t);
}

int text_close(intptr_t h) {
  text_handle* t = as_text(h);
  if (t->proc) os_pclose(t->proc);
  os_free(t->owned);
  os_free(t);
  return 0;
}

int64_t text_size(intptr_t h) { return as_text(h)->len; }

int64_t text_seek(intptr_t h, int64_t off, int whence) {
  text_handle* t = as_text(h);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? t->pos : whence == SEEK_END ? t->len : -1;
  if (base < 0 || off < -base) {
    errno = EINVAL;
    return -1;
  }
  t->pos = base + off;
  return t->pos;
}

ssize_t text_read(intptr_t h, void* buf, size_t len) {
  text_handle* t = as_text(h);
  if (t->pos >= t->len) return 0;
  const size_t n = std::min(len, static_cast<size_t>(t->len - t->pos));
  memcpy(buf, t->text + t->pos, n);
  t->pos += static_cast<int64_t>(n);
  return static_cast<ssize_t>(n);
}

// The command's standard output, or its error output when the standard
// output is empty.
intptr_t cmd_open(void*, const char* command, uint32_t) {
  os_perrno* p = os_popen(command, "r");
  if (!p) return 0;
  // Both pipes are read together: a command that writes much to its error
  // output before closing its standard output would stall a read in turn.
  char* out = nullptr;
  char* err = nullptr;
  os_popen_read_both(p, &out, &err);
  if (!out || !*out) {
    os_free(out);
    out = err;
  } else {
    os_free(err);
  }
  auto* t = static_cast<text_handle*>(os_zalloc(sizeof(text_handle)));
  if (!out || !t) {
    os_free(out);
    os_free(t);
    os_pclose(p);
    return 0;
  }
  t->proc = p;
  t->owned = out;
  t->text = out;
  t->len = static_cast<int64_t>(strlen(out));
  return reinterpret_cast<intptr_t>(t);
}

// The temporary file is served through its descriptor, so that reads and
// writes may follow each other without the C library's own buffering rules.
FILE* as_tmp(intptr_t h) { return reinterpret_cast<FILE*>(h); }
intptr_t tmp_open(void*, const char*, uint32_t) { return reinterpret_cast<intptr_t>(tmpfile()); }
int tmp_close(intptr_t h) { return fclose(as_tmp(h)) == 0 ? 0 : -1; }
int64_t tmp_size(intptr_t) { return 0; }
int64_t tmp_seek(intptr_t h, int64_t off, int whence) { return lseek(fileno(as_tmp(h)), off, whence); }
ssize_t tmp_read(intptr_t h, void* buf, size_t len) { return zqf_fd_read(fileno(as_tmp(h)), buf, len); }
ssize_t tmp_write(intptr_t h, const void* buf, size_t len) {
  return zqf_fd_write(fileno(as_tmp(h)), buf, len);
}
int tmp_flush(intptr_t h) { return fflush(as_tmp(h)) == 0 ? 0 : -1; }

}  // namespace

extern const zqfile_drv zqfile_text_drv = {nullptr,   nullptr,   text_open, text_close, text_size,
                                           text_seek, text_read, nullptr,   nullptr,    nullptr};
extern const zqfile_drv zqfile_cmd_drv = {nullptr,   nullptr,   cmd_open, text_close, text_size,
                                          text_seek, text_read, nullptr,  nullptr,    nullptr};
extern const zqfile_drv zqfile_tmp_drv = {nullptr,  nullptr,  tmp_open,  tmp_close, tmp_size,
                                          tmp_seek, tmp_read, tmp_write, tmp_flush, nullptr};
