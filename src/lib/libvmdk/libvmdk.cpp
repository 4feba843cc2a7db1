// The writer side of the streamOptimized VMDK: vmdk_open takes a URL with a required disk size and
// either lays out a new image through init_new or reopens an image through init_old_head, which
// checks the header and directory against the layout this writer makes. Both paths run
// vmdk_init_gd for the geometry and the zeroed directory-and-tables buffer gd_buf, and open images
// that are not complete also get a deflate pipe from init_zlib. The pipe hands each finished grain
// to grain_sink, which appends it at next_sector and records that sector in gd_buf. The comm
// functions adapt the handle to a block driver's slots, and close runs vmdk_finish only for images
// that were incomplete at open.
#define LOG_TAG "tag"
#include "libvmdk/libvmdk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/rand.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libvmdk/vmdk_zpipe.h"

namespace {

// The magic of a complete image; kMagicOpen marks one still being written, and vmdk_head_encode
// writes resume fields only when the magic is not this one.
constexpr uint8_t kMagicDone[4] = {'K', 'D', 'M', 'V'};
constexpr uint8_t kMagicOpen[4] = {0x6B, 0x64, 0x6D, 0x76};
// Expected newline-test bytes, checked at decode only when flag bit 1 is set.
constexpr uint8_t kNlTest[4] = {0x0A, 0x20, 0x0D, 0x0A};
constexpr int kLE = 1;  // mem_get_* flag: little-endian

// Zero is excluded, so a zero grain or table size fails vmdk_init_gd; 128 & 127 == 0 passes.
bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
// Rounds up: div_up(1000, 512) is 2.
uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
// The capacity in sectors of a disk of `bytes`: a final part sector counts
// whole, at create and at every reopen alike.
uint64_t sectors_of(int64_t bytes) { return div_up(static_cast<uint64_t>(bytes), VMDK_SECTOR); }

// A failing path that left errno at 0, such as a short read, still reports EIO rather than no
// error.
void errno_fail(vmdk_handle* h) {
  if (errno == 0) errno = EIO;
  os_file_last_vperror(h->file, h->errp);
}

// Declared ahead because init_zlib passes it to the pipe before its definition at the end of the
// file.
int grain_sink(void* ctx, int64_t grain, uint8_t* out, uint32_t zlen);

int init_zlib(vmdk_handle* h) {
  // The pipe deflates grains of grain_bytes at pack_level and calls grain_sink with this handle
  // for each; cur_grain -1 means no grain is being filled.
  h->zpipe = vmdk_zpipe_new(h->pack_level, h->grain_bytes, 0, grain_sink, h, h->errp);
  h->cur_grain = -1;
  return h->zpipe ? 0 : VERR_NO_MEMORY;
}

void init_new_head(vmdk_handle* h) {
  vmdk_head& hd = h->head;
  // Resets every field first, so overhead and the resume fields start at zero until init_new and
  // later stores set them.
  hd = vmdk_head{};
  std::memcpy(hd.magic, kMagicOpen, 4);
  hd.version = 3;
  hd.flags = VMDK_FLAGS;
  hd.capacity = sectors_of(h->fsize);
  hd.grain_size = VMDK_GRAIN_SECTORS;
  hd.desc_offset = 1;
  hd.desc_size = VMDK_DESC_SECTORS;
  hd.gtes_per_gt = VMDK_GTES_PER_GT;
  // The directory follows the descriptor directly: sector 1 + 20 = 21.
  hd.gd_offset = 1 + VMDK_DESC_SECTORS;
  std::memcpy(hd.nl_test, kNlTest, 4);
  hd.compress = 1;
}

int fail(errp_rec* errp, int verrno, const char* what) {
  LOG_DBG("%s\n", what);
  // Returns the verrno so callers can pass it straight up as their own result.
  ERRP_SET(errp, verrno, "%s", what);
  return verrno;
}

// Reads directory and tables of an existing image and checks them against
// the layout this writer would make.
int read_gd(vmdk_handle* h) {
  const vmdk_head& hd = h->head;
  errno = 0;
  // Directory and every table come in one read, gd_bytes long, starting at gd_offset.
  const ssize_t n = os_file_pread(h->file, h->gd_buf, h->gd_bytes, static_cast<int64_t>(hd.gd_offset) * VMDK_SECTOR);
  if (n < 0) {
    errno_fail(h);
    return -1;
  }
  if (static_cast<uint64_t>(n) != h->gd_bytes) {
    LOG_DBG("Short read, %zu instead of %zu\n", static_cast<size_t>(n), static_cast<size_t>(h->gd_bytes));
    ERRP_SET(h->errp, VERR_BAD_FILE_DATA, "VMDK grain tables cut short");
    return -1;
  }
  // Each directory entry must name the sector where this writer puts table t: with gd_offset 21,
  // one directory sector and 4 sectors per table, table 0 is at 22 and table 1 at 26.
  for (uint64_t t = 0; t < h->tables; ++t) {
    const uint64_t want = hd.gd_offset + h->dir_sectors + t * h->sectors_per_table;
    if (mem_get_u32(kLE, h->gd_buf, t * 4) != want)
      return fail(h->errp, VERR_BAD_FILE_HEAD, "VMDK grain directory is not this writer's layout");
  }
  return 0;
}

int init_old_head(vmdk_handle* h) {
  uint8_t raw[VMDK_SECTOR];
  errno = 0;
  const ssize_t n = os_file_pread(h->file, raw, sizeof(raw), 0);
  // A read that comes back short of one sector is given EIO, since no system error caused it.
  if (n != static_cast<ssize_t>(sizeof(raw))) {
    if (n >= 0) errno = EIO;
    errno_fail(h);
    return -1;
  }
  if (vmdk_head_decode(raw, &h->head, h->errp) != 0) return -1;
  vmdk_head& hd = h->head;
  h->complete = std::memcmp(hd.magic, kMagicDone, 4) == 0;
  // The image must be reopened with the size it was made for, rounded up to whole sectors the same
  // way.
  if (hd.capacity != sectors_of(h->fsize)) {
    LOG_DBG("n_fize=%ld != o_fize=%ld\n", static_cast<long>(h->fsize),
            static_cast<long>(hd.capacity * VMDK_SECTOR));
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "n_fize=%ld != o_fize=%ld", static_cast<long>(h->fsize),
             static_cast<long>(hd.capacity * VMDK_SECTOR));
    return -1;
  }
  // Compared unsigned: an offset from the file at or above 2^63 is past any
  // size, not before it.
  if (hd.resume_offset >= static_cast<uint64_t>(h->fsize)) {
    LOG_DBG("w_offset=%ld > o_fize=%ld\n", static_cast<long>(hd.resume_offset), static_cast<long>(h->fsize));
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD, "w_offset=%llu > o_fize=%ld",
             static_cast<unsigned long long>(hd.resume_offset), static_cast<long>(h->fsize));
    return -1;
  }
  if (hd.desc_offset != 1 || hd.gd_offset != hd.desc_size + 1)
    return fail(h->errp, VERR_BAD_FILE_HEAD, "VMDK directory does not follow the descriptor");
  if (!h->complete) {
    if (hd.resume_level > 9) return fail(h->errp, VERR_BAD_FILE_HEAD, "VMDK resume pack level out of range");
    // A continued image keeps the level its earlier grains were deflated at; the URL's level is
    // overridden with a warning.
    if (hd.resume_level != h->pack_level) {
      LOG_WARN("zflag=%d !=old_zflag=%d\n", h->pack_level, hd.resume_level);
      h->pack_level = hd.resume_level;
    }
  }
  // Geometry comes from the stored header, so the checks on overhead and on the directory below
  // compare against its own grain and table sizes.
  const int rc = vmdk_init_gd(h);
  if (rc != 0) return rc;
  if (hd.overhead != hd.gd_offset + h->dir_sectors + h->tables * h->sectors_per_table)
    return fail(h->errp, VERR_BAD_FILE_HEAD, "VMDK overhead does not match its grain tables");
  if (read_gd(h) != 0) return -1;
  // Writing resumes where the stored grains end; both counters start there.
  h->w_offset = h->done_offset = static_cast<int64_t>(hd.resume_offset);
  h->next_sector = hd.resume_sector;
  // A complete image gets no pipe and stops here.
  if (h->complete) return 0;
  // Only this writer's own compressed grains can be continued, and never
  // over the tables or before the first grain.
  if (!(hd.flags & 0x10000) || hd.compress != 1)
    return fail(h->errp, VERR_NOT_SUPPORTED, "VMDK image without deflated grains cannot be continued");
  // The resume point must be grain-aligned, since grains are stored whole, and the next grain must
  // land at or past overhead so it cannot overwrite a table.
  if (hd.resume_offset % h->grain_bytes != 0 || hd.resume_sector < hd.overhead)
    return fail(h->errp, VERR_BAD_FILE_HEAD, "VMDK resume point out of place");
  return init_zlib(h);
}

int init_new(vmdk_handle* h, const char* path) {
  // The path is kept only for the descriptor's extent line.
  h->name = os_strdup(path);
  if (!h->name) {
    ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    return VERR_NO_MEMORY;
  }
  init_new_head(h);
  const int rc = vmdk_init_gd(h);
  if (rc != 0) return rc;
  vmdk_head& hd = h->head;
  // Directory entries are filled now, because the tables' places are fixed by the geometry before
  // any grain exists.
  for (uint64_t t = 0; t < h->tables; ++t)
    mem_set_u32(0, h->gd_buf, t * 4, static_cast<uint32_t>(hd.gd_offset + h->dir_sectors + t * h->sectors_per_table));
  // Example: 2048 sectors with 128-sector grains gives 16 grains, one table of 4 sectors and one
  // directory sector, so overhead = 21 + 1 + 4 = 26, where the first grain goes.
  hd.overhead = hd.gd_offset + h->dir_sectors + h->tables * h->sectors_per_table;
  h->next_sector = hd.overhead;
  h->is_new = 1;
  // Everything but the grains goes in now, marked incomplete with nothing
  // stored: a copy stopped by a full disk or a kill leaves a file that can
  // be finished elsewhere.
  if (init_zlib(h) != 0) return -1;
  return vmdk_start(h);
}

}  // namespace

void vmdk_head_encode(const vmdk_head* hd, uint8_t* raw) {
  // Zero fill leaves unused bytes, and a complete image's resume fields, as zeros.
  std::memset(raw, 0, VMDK_SECTOR);
  std::memcpy(raw, hd->magic, 4);
  mem_set_u32(0, raw, 4, hd->version);
  mem_set_u32(0, raw, 8, hd->flags);
  mem_set_u64(0, raw, 12, hd->capacity);
  mem_set_u64(0, raw, 20, hd->grain_size);
  mem_set_u64(0, raw, 28, hd->desc_offset);
  mem_set_u64(0, raw, 36, hd->desc_size);
  mem_set_u32(0, raw, 44, hd->gtes_per_gt);
  mem_set_u64(0, raw, 48, hd->rgd_offset);
  mem_set_u64(0, raw, 56, hd->gd_offset);
  mem_set_u64(0, raw, 64, hd->overhead);
  raw[72] = hd->unclean;
  std::memcpy(raw + 73, hd->nl_test, 4);
  mem_set_u16(0, raw, 77, hd->compress);
  if (std::memcmp(hd->magic, kMagicDone, 4) != 0) {
    mem_set_u64(0, raw, 79, hd->resume_offset);
    mem_set_u32(0, raw, 87, hd->resume_sector);
    raw[91] = hd->resume_level;
  }
}

int vmdk_head_decode(const uint8_t* raw, vmdk_head* hd, errp_rec* errp) {
  // The magic is copied before the check, so head->magic holds the file's bytes even when decoding
  // fails.
  std::memcpy(hd->magic, raw, 4);
  if (std::memcmp(raw, kMagicDone, 4) != 0 && std::memcmp(raw, kMagicOpen, 4) != 0)
    return fail(errp, VERR_INVALID_MAGIC, "not a VMDK image of this writer (magic)");
  hd->version = mem_get_u32(kLE, raw, 4);
  hd->flags = mem_get_u32(kLE, raw, 8);
  hd->capacity = mem_get_u64(kLE, raw, 12);
  hd->grain_size = mem_get_u64(kLE, raw, 20);
  hd->desc_offset = mem_get_u64(kLE, raw, 28);
  hd->desc_size = mem_get_u64(kLE, raw, 36);
  hd->gtes_per_gt = mem_get_u32(kLE, raw, 44);
  hd->rgd_offset = mem_get_u64(kLE, raw, 48);
  hd->gd_offset = mem_get_u64(kLE, raw, 56);
  hd->overhead = mem_get_u64(kLE, raw, 64);
  hd->unclean = raw[72];
  std::memcpy(hd->nl_test, raw + 73, 4);
  hd->compress = mem_get_u16(kLE, raw, 77);
  hd->resume_offset = mem_get_u64(kLE, raw, 79);
  hd->resume_sector = mem_get_u32(kLE, raw, 87);
  hd->resume_level = raw[91];
  if (hd->version > 3) return fail(errp, VERR_NOT_SUPPORTED, "VMDK version above 3");
  // Only bits below 0x40000 are accepted, which covers this writer's 0x30001.
  if (hd->flags >= 0x40000) return fail(errp, VERR_NOT_SUPPORTED, "VMDK flags unknown to this writer");
  if ((hd->flags & 1) && std::memcmp(hd->nl_test, kNlTest, 4) != 0)
    return fail(errp, VERR_BAD_FILE_HEAD, "VMDK newline test bytes damaged");
  // Grain markers (0x20000) are only meaningful with compressed grains (0x10000).
  if ((hd->flags & 0x20000) && !(hd->flags & 0x10000))
    return fail(errp, VERR_BAD_FILE_HEAD, "VMDK grain markers without compressed grains");
  return 0;
}

int vmdk_init_gd(vmdk_handle* h) {
  const vmdk_head& hd = h->head;
  // Grains are at most 128 sectors and tables hold 128 to 2^20 entries, all powers of two, so a
  // table's 4-byte entries fill whole sectors.
  if (!pow2(hd.grain_size) || hd.grain_size > 128 || !pow2(hd.gtes_per_gt) || hd.gtes_per_gt < 128 ||
      hd.gtes_per_gt > (1u << 20))
    return fail(h->errp, VERR_BAD_FILE_HEAD, "VMDK grain size or table size out of range");
  // Table entries and resume sectors are 32-bit sector numbers.
  if (hd.capacity == 0 || hd.capacity > (uint64_t{1} << 40))
    return fail(h->errp, VERR_BAD_FILE_HEAD, "VMDK capacity out of range");
  // Example: 2050 sectors gives 16 whole grains and a partial grain of 2 * 512 = 1024 bytes, so 17
  // grains, 1 table, and 5 sectors or 2560 bytes in gd_buf.
  h->grain_bytes = static_cast<uint32_t>(hd.grain_size * VMDK_SECTOR);
  h->whole_grains = hd.capacity / hd.grain_size;
  h->partial_bytes = static_cast<uint32_t>((hd.capacity % hd.grain_size) * VMDK_SECTOR);
  h->total_grains = h->whole_grains + (h->partial_bytes ? 1 : 0);
  h->tables = div_up(h->total_grains, hd.gtes_per_gt);
  h->sectors_per_table = div_up(uint64_t{hd.gtes_per_gt} * 4, VMDK_SECTOR);
  h->dir_sectors = div_up(h->tables * 4, VMDK_SECTOR);
  const uint64_t sectors = h->tables * h->sectors_per_table + h->dir_sectors;
  h->gd_bytes = sectors * VMDK_SECTOR;
  // Frees any earlier buffer so a repeated layout does not leak; the new one is zeroed, so every
  // grain starts absent and sector-aligned for file I/O.
  os_free_align(h->gd_buf);
  h->gd_buf = static_cast<uint8_t*>(os_zalloc_align(h->gd_bytes, VMDK_SECTOR));
  if (!h->gd_buf) {
    ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    return VERR_NO_MEMORY;
  }
  return 0;
}

int vmdk_descriptor(const vmdk_handle* h, char* out, size_t size) {
  const uint64_t cap = h->head.capacity;
  // The range stops one short of ffffffff, the value written as parentCID.
  const uint32_t cid = rand_range(0, 0xFFFFFFFE);
  const uint32_t r1 = rand_u32(), r2 = rand_u32(), r3 = rand_u32();
  // Cylinders are capacity / (255 heads * 63 sectors) = /16065, rounded up; 65535 * 16065 is
  // exactly VMDK_MAX_CYL_CAPACITY, so anything larger is capped at 65535.
  const unsigned cyl = cap > VMDK_MAX_CYL_CAPACITY ? 65535u : static_cast<unsigned>(div_up(cap, 16065));
  const char* name = path_get_name(h->name ? h->name : "");
  // Returns snprintf's count, which exceeds size when the text was cut.
  return std::snprintf(out, size,
                       "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
                       "createType=\"streamOptimized\"\n\n# Extent description\nRW %llu SPARSE \"%s\"\n\n"
                       "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\n"
                       "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"%u\"\n"
                       "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
                       "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\nddb.toolsVersion = \"%s\"",
                       cid, static_cast<unsigned long long>(cap), name ? name : "", r1, r2, r3, cid, cyl,
                       "2147483647");
}

vmdk_handle* vmdk_open(const char* url, uint32_t oflags, errp_rec* errp) {
  char path[URL_BUF_SIZE];
  if (url_get_path(url, path, sizeof(path)) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  const int64_t fsize = url_get_query_size(url, "fsize", 0);
  // The layout is made for the disk's size before the first grain: a
  // writer that is not told it (an input of unknown size, such as a pipe)
  // cannot start.
  if (fsize <= 0) {
    ERRP_SET(
        errp, VERR_INVALID_PARAMETER,
        "the disk size is unknown (fsize): a VMDK image is laid out for its size before the first write");
    return nullptr;
  }
  const int sector_size = url_get_query_int(url, "sector_size", 512);
  // Only a warning: the image is always laid out in 512-byte sectors regardless.
  if (sector_size != 512) LOG_WARN("sector_size=%d vmdk Only supports 512\n", sector_size);
  // zlib's levels; any other would be packed at a level not asked for.
  const int level = url_get_query_int(url, "pack_level", 0);
  if (level < 0 || level > 9) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url param %s=%d invalid (zlib's levels are 0 to 9)", "pack_level",
             level);
    return nullptr;
  }
  // Value-initialised, so file, pipe and buffers are null and vmdk_handle_release can run on any
  // failure below.
  auto* h = new (std::nothrow) vmdk_handle{};
  if (!h) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->errp = errp;
  h->fsize = fsize;
  h->pack_level = level;
  h->cur_grain = -1;
  // Write access becomes read-write; whether the file is made or emptied
  // stays the caller's choice.
  const uint32_t flags = OS_FILE_RDWR | (oflags & (OS_FILE_CREATE | OS_FILE_TRUNC | OS_FILE_SYNC));
  h->file = os_file_open(path, flags);
  if (!h->file) {
    os_file_open_vperror(errp);
    delete h;
    return nullptr;
  }
  errno = 0;
  const int64_t size = os_file_size(h->file);
  int rc = 0;
  if (size < 0) {
    errno_fail(h);
    rc = -1;
  } else if (size > 0 && size < VMDK_SECTOR) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD, nullptr);
    rc = -1;
  } else {
    // An empty file becomes a new image; any other is reopened from its header.
    rc = size == 0 ? init_new(h, path) : init_old_head(h);
  }
  // An incomplete image's file is positioned at the sector where the next grain goes.
  if (rc == 0 && !h->complete && os_file_seek(h->file, static_cast<int64_t>(h->next_sector) * VMDK_SECTOR, 0) < 0) {
    errno_fail(h);
    rc = -1;
  }
  if (rc != 0) {
    vmdk_handle_release(h);
    return nullptr;
  }
  return h;
}

int vmdk_handle_release(vmdk_handle* h) {
  if (!h) return 0;
  vmdk_zpipe_free(h->zpipe);
  // The file layer's close reports success as 1; a missing file counts as closed.
  const bool closed = !h->file || os_file_close(h->file) == 1;
  os_free_align(h->gd_buf);
  os_free(h->name);
  delete h;
  return closed ? 0 : -1;
}

void* vmdk_comm_open(const char* path, uint32_t oflags, volatile int32_t*, errp_rec* errp, const char*,
                     bd_open_args*) {
  // The abort flag, given name and open arguments are not used.
  return vmdk_open(path, oflags, errp);
}

int vmdk_comm_close(void* p) {
  auto* h = static_cast<vmdk_handle*>(p);
  // An image complete at open was never written to, so nothing is finished.
  const int rc = h->complete ? 0 : vmdk_finish(h);
  // A grain that failed was reported when it failed; tables or a header
  // that cannot be written are known only here, and their error text goes
  // with the handle.
  if (rc != 0 && !h->broken && h->errp) {
    // The message is copied out first because the same record is rewritten with it embedded.
    char why[sizeof h->errp->msg];
    str_safecopy_trunc(why, sizeof why, errp_str(h->errp));
    ERRP_SET(h->errp, h->errp->verrno, "the VMDK tables and header were not written: %s", why);
    LOG_DBG("%s\n", errp_str(h->errp));
  }
  // The tables and header were just written: a close that fails may not
  // have stored them, and the image is then no image.
  const int closed = vmdk_handle_release(h);
  // The finishing error takes precedence over the close's.
  return rc != 0 ? rc : closed;
}

int64_t vmdk_comm_size(void* p) {
  const auto* h = static_cast<const vmdk_handle*>(p);
  if (h->complete) return h->fsize;
  // After a failed grain, only bytes stored in order count.
  return h->broken ? h->done_offset : h->w_offset;
}
int32_t vmdk_comm_sector_size(void*) { return VMDK_SECTOR; }
int32_t vmdk_comm_class(void* p) { return static_cast<const vmdk_handle*>(p)->complete ? 5 : 2; }
// Reads always return 0 bytes.
ssize_t vmdk_comm_pread(void*, void*, size_t, int64_t) { return 0; }
ssize_t vmdk_comm_pwrite(void* h, const void* buf, size_t len, int64_t offset) {
  return vmdk_pwrite(static_cast<vmdk_handle*>(h), buf, len, offset);
}
int vmdk_comm_sync(void*) { return 0; }
int vmdk_comm_finish(void* p) {
  auto* h = static_cast<vmdk_handle*>(p);
  return h->complete ? 0 : vmdk_store(h);
}

namespace {

// Stores one deflated grain after the last (or notes a grain of zeros).
int grain_sink(void* ctx, int64_t grain, uint8_t* out, uint32_t zlen) {
  // Runs inside the pipe, in grain order, with out holding the 12-byte marker space ahead of the
  // zlib data.
  auto* h = static_cast<vmdk_handle*>(ctx);
  // The disk byte after this grain, capped at fsize for a final partial grain.
  const int64_t end = std::min<int64_t>((grain + 1) * int64_t{h->grain_bytes}, h->fsize);
  // A zero-length result is a grain of zeros: nothing is written and its table entry stays 0, yet
  // the stored prefix still advances.
  if (zlen == 0) {
    h->done_offset = end;
    return 0;
  }
  // Marker plus data rounded up to sectors: zlen 1000 makes 1012 bytes, stored in 1024, two
  // sectors.
  const uint32_t len = (12 + zlen + VMDK_SECTOR - 1) / VMDK_SECTOR * VMDK_SECTOR;
  // Table entries and resume sectors are 32-bit sector numbers, so the file must stay below 2^32
  // sectors.
  if (h->next_sector + len / VMDK_SECTOR > UINT32_MAX) {
    LOG_DBG("VMDK file would pass 2 TiB\n");
    ERRP_SET(h->errp, VERR_DISK_FULL, "VMDK file would pass 2 TiB, beyond its 32-bit grain tables");
    return -1;
  }
  // The marker holds the grain's first disk sector, then the compressed length.
  mem_set_u64(0, out, 0, static_cast<uint64_t>(grain) * h->head.grain_size);
  mem_set_u32(0, out, 8, zlen);
  std::memset(out + 12 + zlen, 0, len - 12 - zlen);
  errno = 0;
  const ssize_t n = os_file_pwrit(h->file, out, len, static_cast<int64_t>(h->next_sector) * VMDK_SECTOR);
  if (n != static_cast<ssize_t>(len)) {
    if (n >= 0) {
      LOG_DBG("Short write. Disk full?\n");
      // A short write with no errno is reported as a full disk.
      if (errno == 0) errno = ENOSPC;
    }
    errno_fail(h);
    return -1;
  }
  // Flat indexing across tables works because each table is exactly sectors_per_table sectors with
  // no padding, as the table sizes are multiples of 128 entries.
  mem_set_u32(0, h->gd_buf, (h->dir_sectors * VMDK_SECTOR) + static_cast<uint64_t>(grain) * 4,
              static_cast<uint32_t>(h->next_sector));
  h->next_sector += len / VMDK_SECTOR;
  h->done_offset = end;
  return 0;
}

}  // namespace
