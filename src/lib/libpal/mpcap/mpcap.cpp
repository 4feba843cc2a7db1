#include "libpal/mpcap/mpcap.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_own_file.h"
#include "libpal/os/os_tmp_beside.h"

namespace {

// mem_set_* write little-endian for flag 0 and big-endian otherwise.
int wflag(const mpcap_dead* d) { return d->big_endian ? 1 : 0; }
int rflag(const mpcap_dead* d) { return d->big_endian ? 0 : 1; }

bool host_big() {
  const uint16_t one = 1;
  uint8_t b;
  memcpy(&b, &one, 1);
  return b == 0;
}

mpcap_dump* dump_new(mpcap_dead* d, const char* path, FILE* fp) {
  auto* p = static_cast<mpcap_dump*>(os_zalloc(sizeof(mpcap_dump)));
  if (p) p->path = os_strdup(path);
  if (!p || !p->path) {
    if (p) os_free(p);
    fclose(fp);
    return nullptr;
  }
  p->dead = d;
  p->fp = fp;
  return p;
}

// The capture's own file (see os_open_own: never another user's, a FIFO or
// a planted link), as a stream that can also be read back for the cap.
FILE* open_own(const char* path, const char* mode) {
  char why[512];
  const int fd = os_open_own(path, mode, why, sizeof why);
  if (fd < 0) {
    if (why[0]) LOG_ERR("[%s] %s; not written\n", path, why);
    return nullptr;
  }
  FILE* fp = fdopen(fd, mode);
  if (!fp) close(fd);
  return fp;
}

// Writes the header and the packets from `off` of `data` to a temporary
// file and renames it over path; that same file, still open, is returned
// for the writes that follow (so nothing is opened by name again), or null.
FILE* rewrite(const mpcap_dead* d, const std::string& path, const uint8_t* data, size_t off, size_t size) {
  std::vector<char> tmp(path.size() + 8);
  const int fd = os_tmp_beside(path.c_str(), tmp.data(), tmp.size());
  FILE* t = fd >= 0 ? fdopen(fd, "wb+") : nullptr;
  if (!t) {
    LOG_ERRNO("fopen error: ");
    if (fd >= 0) {
      close(fd);
      unlink(tmp.data());
    }
    return nullptr;
  }
  bool ok = fwrite(d->hdr, 1, 24, t) == 24;
  if (ok && size > off) ok = fwrite(data + off, 1, size - off, t) == size - off;
  ok = fflush(t) == 0 && ok;
  if (!ok || os_replace_own(tmp.data(), path.c_str(), nullptr, 0) != 0) {
    LOG_ERRNO("fopen error: ");
    fclose(t);
    remove(tmp.data());
    return nullptr;
  }
  return t;
}

// The end of the last whole packet of a file with a valid global header:
// a packet cut short by a crash mid-write would swallow every packet
// appended after it.
long whole_end(const mpcap_dead* d, FILE* fp) {
  const int f = rflag(d);
  long off = 24;
  uint8_t h[16];
  for (;;) {
    if (fseek(fp, off, SEEK_SET) != 0 || fread(h, 1, 16, fp) != 16) return off;
    const long next = off + 16 + static_cast<long>(mem_get_u32(f, h, 8));
    // The last byte of the packet must be there.
    uint8_t last;
    if (next > off + 16 && (fseek(fp, next - 1, SEEK_SET) != 0 || fread(&last, 1, 1, fp) != 1)) return off;
    off = next;
  }
}

}  // namespace

mpcap_dead* pcap_open_dead(uint32_t linktype, uint32_t snaplen, int big_endian) {
  auto* d = static_cast<mpcap_dead*>(os_zalloc(sizeof(mpcap_dead)));
  if (!d) return nullptr;
  d->big_endian = big_endian ? 1 : 0;
  d->swap = host_big() != (d->big_endian != 0);
  const int f = wflag(d);
  mem_set_u32(f, d->hdr, 0, 0xa1b2c3d4u);
  mem_set_u16(f, d->hdr, 4, 2);
  mem_set_u16(f, d->hdr, 6, 4);
  mem_set_u32(f, d->hdr, 8, 0);
  mem_set_u32(f, d->hdr, 12, 0);
  mem_set_u32(f, d->hdr, 16, snaplen);
  mem_set_u32(f, d->hdr, 20, linktype);
  return d;
}

void mpcap_dead_free(mpcap_dead* d) { os_free(d); }

mpcap_dump* pcap_dump_open(mpcap_dead* d, const char* path) {
  CHK_ASSERT(d != NULL && path != NULL, nullptr);
  FILE* fp = open_own(path, "wb+");
  if (!fp) return nullptr;
  if (fwrite(d->hdr, 1, 24, fp) != 24) {
    fclose(fp);
    return nullptr;
  }
  return dump_new(d, path, fp);
}

mpcap_dump* mpcap_dump_open_append(mpcap_dead* d, const char* path) {
  CHK_ASSERT(d != NULL && path != NULL, nullptr);
  // One open for the look at the header, the cut and the writes: what was
  // checked is what is written.
  FILE* fp = open_own(path, "ab+");
  if (!fp) return nullptr;
  uint8_t old[24];
  const size_t n = fseek(fp, 0, SEEK_SET) == 0 ? fread(old, 1, 24, fp) : 0;
  // Packets appended behind another byte order or link type would be
  // read as garbage: such a file is started anew.
  const bool same = n == 24 && memcmp(old, d->hdr, 8) == 0 && memcmp(old + 20, d->hdr + 20, 4) == 0;
  const long end = same ? whole_end(d, fp) : 0;
  fseek(fp, 0, SEEK_END);
  const long size = ftell(fp);
  if (size > end && ftruncate(fileno(fp), end) != 0) {
    LOG_ERRNO("truncate error: ");
    if (!same) {
      fclose(fp);
      return nullptr;
    }
  }
  fseek(fp, 0, SEEK_END);
  if (!same && fwrite(d->hdr, 1, 24, fp) != 24) {
    fclose(fp);
    return nullptr;
  }
  return dump_new(d, path, fp);
}

int mpcap_write(mpcap_dump* p, const mpcap_pkthdr* h, const void* data) {
  CHK_ASSERT(p != NULL && h != NULL, -1);
  if (!p->fp) return -1;
  uint8_t hdr[16];
  const int f = wflag(p->dead);
  mem_set_u32(f, hdr, 0, h->sec);
  mem_set_u32(f, hdr, 4, h->usec);
  mem_set_u32(f, hdr, 8, h->caplen);
  mem_set_u32(f, hdr, 12, h->len);
  if (fwrite(hdr, 1, 16, p->fp) != 16) return -1;
  if (h->caplen && fwrite(data, 1, h->caplen, p->fp) != h->caplen) return -1;
  return 0;
}

int mpcap_dump_flush(mpcap_dump* p) {
  CHK_ASSERT(p != NULL, -1);
  if (p->kind != 0) return static_cast<int>(p->w1);
  return p->fp ? fflush(p->fp) : -1;
}

int mpcap_dump_reset(mpcap_dump* p) {
  CHK_ASSERT(p != NULL, -1);
  if (p->kind != 2) return -1;
  p->w1 = p->w2 = 0;
  return 0;
}

int mpcap_dump_release(mpcap_dump* p) {
  CHK_ASSERT(p != NULL, -1);
  if (p->kind != 2) return -1;
  if (p->w2 == 0 && p->fp) {
    fclose(p->fp);
    p->fp = nullptr;
  }
  return 0;
}

void mpcap_dump_close(mpcap_dump* p) {
  if (!p) return;
  if (p->fp) fclose(p->fp);
  os_free(p->path);
  os_free(p);
}

void pcap_dump_set_fsize(mpcap_dump* p, uint64_t max_size) {
  if (!p || !p->fp) return;
  if (fseek(p->fp, 0, SEEK_END) != 0) return;
  const long pos = ftell(p->fp);
  if (pos < 0) {
    LOG_ERRNO("ftell error: ");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(pos);
  if (size < max_size) return;
  fflush(p->fp);
  // Read back through the open stream itself, never by name.
  std::vector<uint8_t> data;
  try {
    data.resize(size);
  } catch (...) {
    return;
  }
  const size_t got = fseek(p->fp, 0, SEEK_SET) == 0 ? fread(data.data(), 1, size, p->fp) : 0;
  fseek(p->fp, 0, SEEK_END);
  if (got != size) return;
  const int f = rflag(p->dead);
  uint64_t off = 24;
  while (off < max_size / 2 && off + 16 <= size) off += 16 + mem_get_u32(f, data.data(), static_cast<size_t>(off) + 8);
  if (off > size || (off < max_size / 2 && off + 16 > size && off != size)) {
    LOG_ERR("file error offset=%d fsize=%d\n", static_cast<int>(off), static_cast<int>(size));
    return;
  }
  FILE* nf = rewrite(p->dead, p->path, data.data(), static_cast<size_t>(off), static_cast<size_t>(size));
  if (!nf) return;  // the old file stays and is written on
  fclose(p->fp);
  p->fp = nf;
}
