// The clusters of a QCOW image as its own tables place them, checked
// against the file before libqcow reads them: the library sizes its read of
// a cluster by what the file holds but copies a whole cluster out of it, so
// a table entry pointing at or past the file's end (a cut or damaged image)
// makes it read past its buffer; it takes the reserved bits of an entry as
// part of the offset when it sizes that read, and the zero flag of a
// version 3 entry as one; and one placing the disk's data on the image's
// own header or tables gives their bytes as the disk's.
#define LOG_TAG "block2"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "libblock/bd_smif.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_read.h"

namespace {

// Offsets in version 2 and 3 tables: bits 9 to 55.
constexpr uint64_t kQcow2OffsetMask = 0x00fffffffffffe00ULL;
constexpr uint64_t kQcow2Compressed = 1ULL << 62;
constexpr uint64_t kQcow2Copied = 1ULL << 63;
constexpr uint64_t kQcow2ZeroFlag = 1ULL;
constexpr uint64_t kQcow1Compressed = 1ULL << 63;
// The bits an entry must not have set (versions 2 and 3), as qemu-img check
// reads them: an L1 entry's, a plain cluster's (bit 0 is the zero flag),
// and a compressed cluster's (it is never marked copied).
constexpr uint64_t kL1Reserved = 0x7f000000000001ffULL;
constexpr uint64_t kL2Reserved = 0x3f000000000001feULL;
constexpr uint64_t kL2CompressedReserved = kQcow2Copied;

// How a cluster reads.
enum : int { kBad = 0, kLibrary = 1, kZeros = 2 };

// Reads exactly len bytes at off; 1 when the file ends first, -1.
int read_all(os_file* file, void* buf, size_t len, int64_t off) {
  const ssize_t n = file_pread_full(file, nullptr, buf, len, off);
  return n < 0 ? -1 : static_cast<size_t>(n) < len ? 1 : 0;
}

bool within(const smif_qcow_map* m, uint64_t off, uint64_t len) {
  return off <= static_cast<uint64_t>(m->file_size) && len <= static_cast<uint64_t>(m->file_size) - off;
}

// Whether [off, off + len) of the file holds any of the image's own header
// or tables (versions 2 and 3; l2: the L2 tables too).
bool on_tables(const smif_qcow_map* m, uint64_t off, uint64_t len, bool l2) {
  const auto after = std::upper_bound(m->meta.begin(), m->meta.end(), std::make_pair(off + len, uint64_t{0}));
  if (after != m->meta.begin() && std::prev(after)->second > off) return true;
  if (!l2) return false;
  const auto c = std::lower_bound(m->l2_tables.begin(), m->l2_tables.end(), off >> m->cluster_bits);
  return c != m->l2_tables.end() && *c <= (off + len - 1) >> m->cluster_bits;
}

// Whether the deflated cluster of len bytes at off (what the file holds of
// them) inflates to exactly one cluster: the library does not check, and
// passes on what a damaged stream gives. 1, 0, or -1 with errno.
int inflates_whole(const smif_qcow_map* m, uint64_t off, uint64_t len) {
  len = std::min<uint64_t>(len, static_cast<uint64_t>(m->file_size) - off);
  std::vector<uint8_t> in(len), out(size_t{1} << m->cluster_bits);
  if (read_all(m->file, in.data(), in.size(), static_cast<int64_t>(off)) < 0) return -1;
  z_stream z{};
  if (inflateInit2(&z, -12) != Z_OK) {
    errno = ENOMEM;
    return -1;
  }
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  // The stream may end with the cluster or run on into the bytes that pad
  // its last sector; either way the cluster is whole.
  return (r == Z_STREAM_END || r == Z_BUF_ERROR) && z.avail_out == 0;
}

// How one cluster reads: kLibrary when the library can read it whole from
// the file (also when it reads nothing), kZeros when it reads as zeros by
// its entry's zero flag, kBad with *why; -1 with errno.
int cluster_ok(const smif_qcow_map* m, uint64_t entry, const char** why) {
  const uint64_t cluster = 1ULL << m->cluster_bits;
  uint64_t off = 0, len = cluster;
  bool deflated = false;
  if (m->version == 1) {
    deflated = (entry & kQcow1Compressed) != 0;
    const unsigned shift = 63 - m->cluster_bits;
    len = deflated ? (entry >> shift) & (cluster - 1) : cluster;
    off = deflated ? entry & ((1ULL << shift) - 1) : entry;
  } else if (entry & kQcow2Compressed) {
    deflated = true;
    if (entry & kL2CompressedReserved) {
      *why = "a compressed cluster's entry in the image's table is marked copied, which no compressed cluster is";
      return kBad;
    }
    const unsigned shift = 62 - (m->cluster_bits - 8);
    off = entry & ((1ULL << shift) - 1);
    // The count of 512-byte sectors that hold the data is a bound: the
    // data, and the file with it, may end before the last of them.
    len = (((entry >> shift) & ((1ULL << (m->cluster_bits - 8)) - 1)) + 1) * 512 - (off & 511);
  } else {
    if (entry & kL2Reserved) {
      *why = "a cluster's entry in the image's table has reserved bits set";
      return kBad;
    }
    off = entry & kQcow2OffsetMask;
    if (entry & kQcow2ZeroFlag) {
      // Version 2 has no such flag, and qemu-img cannot read the cluster.
      if (m->version != 3) {
        *why = "a cluster's entry in the image's table has the zero flag, which version 2 images do not have";
        return kBad;
      }
      // The cluster reads as zeros wherever its entry places it, but only
      // at a place a cluster can start at.
      if ((off & (cluster - 1)) != 0) {
        *why = "a cluster's offset in the image's table is not a cluster's";
        return kBad;
      }
      return kZeros;
    }
  }
  if (off == 0) {
    if (!deflated) return kLibrary;  // not allocated: the library gives zeros
    *why = "a compressed cluster's entry in the image's table gives no offset";
    return kBad;
  }
  if (!deflated && (off & (cluster - 1)) != 0) {
    *why = "a cluster's offset in the image's table is not a cluster's";
    return kBad;
  }
  if (!within(m, off, deflated ? 1 : len)) {
    *why = "a cluster lies beyond the end of the image file";
    return kBad;
  }
  if (m->version != 1 && on_tables(m, off, len, true)) {
    *why = "a cluster's offset in the image's table lies on the image's own header or tables";
    return kBad;
  }
  if (!deflated) return kLibrary;
  const int r = inflates_whole(m, off, len);
  if (r == 0) *why = "a compressed cluster is cut or damaged: it does not inflate to a whole cluster";
  return r < 0 ? -1 : r == 0 ? kBad : kLibrary;
}

// The L2 table of l1 entry i into the map's cache: 1 when it is there, 0
// when it is not allocated (the clusters read as zeros), 2 with *why when
// the file does not hold it; -1 with errno.
int load_l2(smif_qcow_map* m, uint64_t i, const char** why) {
  if (i >= m->l1.size()) {
    *why = "the image's L1 table is too short for its size";
    return 2;
  }
  const uint64_t e = m->l1[i];
  const uint64_t off = m->version == 1 ? e : e & kQcow2OffsetMask;
  // The library takes these bits as part of the table's offset.
  if (m->version != 1 && (e & kL1Reserved) != 0) {
    *why = "an L2 table's entry in the image's L1 table has reserved bits set";
    return 2;
  }
  if (off == 0) return 0;
  // Version 1 entries are not masked: any 64-bit value, the empty cache's
  // mark among them, may come from the file.
  if (!m->l2.empty() && static_cast<int64_t>(off) == m->l2_at) return 1;
  const size_t bytes = size_t{8} << m->l2_bits;
  if (m->version != 1 && (off & ((1ULL << m->cluster_bits) - 1)) != 0) {
    *why = "an L2 table's offset in the image is not a cluster's";
    return 2;
  }
  if (!within(m, off, bytes)) {
    *why = "an L2 table lies beyond the end of the image file";
    return 2;
  }
  if (m->version != 1 && on_tables(m, off, bytes, false)) {
    *why = "an L2 table's offset in the image lies on the image's own header or tables";
    return 2;
  }
  std::vector<uint8_t> raw(bytes);
  const int r = read_all(m->file, raw.data(), bytes, static_cast<int64_t>(off));
  if (r < 0) return -1;
  if (r > 0) {
    *why = "an L2 table lies beyond the end of the image file";
    return 2;
  }
  m->l2.resize(size_t{1} << m->l2_bits);
  for (size_t k = 0; k < m->l2.size(); ++k) m->l2[k] = mem_get_u64(0, raw.data(), 8 * k);
  m->l2_at = static_cast<int64_t>(off);
  return 1;
}

// How cluster c reads (cluster_ok's kinds; kLibrary also where its L2
// table is not allocated): *why with kBad; -1 with errno.
int cluster_kind(smif_qcow_map* m, uint64_t c, const char** why) {
  const int r = load_l2(m, c >> m->l2_bits, why);
  if (r < 0) return -1;
  if (r == 0) return kLibrary;
  if (r == 2) return kBad;
  return cluster_ok(m, m->l2[c & ((1ULL << m->l2_bits) - 1)], why);
}

// Whether cluster c reads as zeros by its entry's zero flag (version 3),
// where smif_qcow_map_check found it readable: 1, 0, or -1 with errno.
int cluster_zeroed(smif_qcow_map* m, uint64_t c) {
  if (m->version != 3) return 0;
  const char* why = nullptr;
  const int r = load_l2(m, c >> m->l2_bits, &why);
  if (r != 1) return r < 0 ? -1 : 0;
  const uint64_t e = m->l2[c & ((1ULL << m->l2_bits) - 1)];
  return (e & kQcow2Compressed) == 0 && (e & kQcow2ZeroFlag) != 0;
}

}  // namespace

int smif_qcow_map_check(smif_qcow_map* m, int64_t offset, int64_t len, int64_t* bad_off, int64_t* bad_len,
                        const char** why) {
  if (offset < 0 || len <= 0) return 0;
  const uint64_t cluster = 1ULL << m->cluster_bits;
  const uint64_t first = static_cast<uint64_t>(offset) >> m->cluster_bits;
  const uint64_t last = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(len) - 1) >> m->cluster_bits;
  for (uint64_t c = first; c <= last; ++c) {
    const int r = cluster_kind(m, c, why);
    if (r < 0) return -1;
    if (r != kBad) continue;
    // The stretch of the request from this cluster to the next readable one.
    uint64_t e = c + 1;
    const char* later = nullptr;
    for (; e <= last; ++e) {
      const int k = cluster_kind(m, e, &later);
      if (k < 0) return -1;
      if (k != kBad) break;
    }
    const int64_t from = std::max<int64_t>(offset, static_cast<int64_t>(c * cluster));
    const int64_t to = std::min<int64_t>(offset + len, static_cast<int64_t>(e * cluster));
    *bad_off = from;
    *bad_len = to - from;
    return 1;
  }
  return 0;
}

ssize_t smif_qcow_map_read(smif_qcow_map* m, int64_t offset, void* buf, size_t len, const smif_qcow_lib_read& lib) {
  if (offset < 0) {
    errno = EINVAL;
    return -2;
  }
  auto* out = static_cast<uint8_t*>(buf);
  const uint64_t cluster = 1ULL << m->cluster_bits;
  size_t done = 0;
  // Runs of clusters that read alike: the library reads each run it can
  // in one call, and never a cluster that reads as zeros.
  while (done < len) {  // bounded: every run holds at least one byte
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    const int zeroed = cluster_zeroed(m, at / cluster);
    if (zeroed < 0) return -2;
    size_t run = static_cast<size_t>(std::min<uint64_t>(len - done, cluster - at % cluster));
    while (done + run < len) {
      const int next = cluster_zeroed(m, (at + run) / cluster);
      if (next < 0) return -2;
      if (next != zeroed) break;
      run += static_cast<size_t>(std::min<uint64_t>(len - done - run, cluster));
    }
    if (zeroed) {
      memset(out + done, 0, run);
      done += run;
      continue;
    }
    const ssize_t n = lib(out + done, run, static_cast<int64_t>(at));
    if (n < 0) return -1;
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < run) break;
  }
  return static_cast<ssize_t>(done);
}
