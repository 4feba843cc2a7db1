/*
 * Tests of the file chain, which collects ranges added with file_chain_add, merges adjacent ones,
 * ends a chain with an add of (0,0), and then reads or writes every item through device callbacks.
 * A chain is served either item by item through pread and pwrite, or in batches through cpread and
 * cpwrite. Batches use request buffers made of an 8-byte little-endian base followed by (offset,
 * length) u32 pairs, with each pair's data following it in a write. Read replies hold a 4-byte
 * length and then the data for each entry. Write replies hold one 4-byte slot per entry. Python
 * builds, checks and mirrors these buffers and files.
 */
#include "libpal/tframe/file_chain.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "lib/libpal/tframe/tframe_test_util.h"
#include "libpal/os/os_file.h"
#include "support/test_util.h"

namespace {

// These adapters give os_file the signatures that file_chain_io expects, for use by the buffer
// executors.
ssize_t io_pread(void* f, void* buf, size_t len, int64_t off) {
  return os_file_pread(static_cast<os_file*>(f), buf, len, off);
}
ssize_t io_pwrite(void* f, const void* buf, size_t len, int64_t off) {
  return os_file_pwrit(static_cast<os_file*>(f), buf, len, off);
}
// The third member is left null. The same table serves both the read and the write executors.
const file_chain_io kFileIo{io_pread, io_pwrite, nullptr};

// A device over a local file, serving chained requests the way the local
// file driver does; counts the calls.
struct file_dev {
  os_file* f = nullptr;
  // The call counts let a test confirm that the batched path was used exactly when it was enabled.
  int preads = 0, pwrites = 0, cpreads = 0, cpwrites = 0;
  // This is the item-by-item path. The chain item argument is ignored and the offset is used as it
  // is passed.
  static ssize_t pread(void* d, void* buf, size_t len, file_chain_item*, int64_t off) {
    auto* fd = static_cast<file_dev*>(d);
    fd->preads++;
    return os_file_pread(fd->f, buf, len, off);
  }
  static ssize_t pwrite(void* d, const void* buf, size_t len, file_chain_item*, int64_t off) {
    auto* fd = static_cast<file_dev*>(d);
    fd->pwrites++;
    return os_file_pwrit(fd->f, buf, len, off);
  }
  // This is the batched path: the request is parsed and executed over the file, and the reply
  // length is returned.
  static int cpread(void* d, const uint8_t* req, uint32_t n, uint8_t* reply, uint32_t cap) {
    auto* fd = static_cast<file_dev*>(d);
    fd->cpreads++;
    return file_chain_cpread_buf(fd->f, &kFileIo, req, n, reply, cap, nullptr);
  }
  static int cpwrite(void* d, const uint8_t* req, uint32_t n, uint8_t* reply, uint32_t cap) {
    auto* fd = static_cast<file_dev*>(d);
    fd->cpwrites++;
    return file_chain_cpwrite_buf(fd->f, &kFileIo, req, n, reply, cap, nullptr);
  }
};

// The fields are set before file_chain_init. two_sided adds a second side, and chained enables
// both batched directions together.
void make_chain(file_chain_ctx* c, int32_t bsize, bool two_sided, bool chained) {
  c->two_sided = two_sided;
  c->cpread_ok = c->cpwrite_ok = chained;
  c->pread = file_dev::pread;
  c->pwrite = file_dev::pwrite;
  c->cpread = file_dev::cpread;
  c->cpwrite = file_dev::cpwrite;
  c->bsize = bsize;
}

struct range {
  uint32_t off, len;
};

// Scattered ranges, some adjacent (merged), some longer than the block size.
std::vector<range> some_ranges(uint32_t bsize, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<range> v;
  uint32_t off = rng() % 100;
  for (int i = 0; i < 40; i++) {
    // Every seventh range is up to 3*bsize long and the others up to bsize/3, so some items span
    // several blocks. The +1 keeps each length at least 1.
    uint32_t len = 1 + rng() % (i % 7 == 0 ? 3 * bsize : bsize / 3);
    v.push_back({off, len});
    // Every fourth range is followed by no gap, so it touches the next one and the two merge in
    // the chain.
    off += len + (i % 4 == 0 ? 0 : rng() % 5000);
  }
  return v;
}

// Python's view of the items: hex of the file's bytes at base + off.
std::string python_items(const std::string& path, int64_t base, const file_chain_side* s) {
  // The Python script seeks to base+off for each item, in the chain's item order, and prints the
  // hex of len bytes.
  std::string py = "f=open('" + path + "','rb')\nfor o,n in [";
  for (int32_t i = 0; i < s->count; i++) {
    py.append("(").append(std::to_string(s->items[i]->off)).append(",").append(std::to_string(s->items[i]->len)).append("),");
  }
  py += "]:\n  f.seek(" + std::to_string(base) + "+o); print(f.read(n).hex())\n";
  return run_python(py);
}

std::string our_items(const file_chain_side* s) {
  std::string out;
  // rlen is used rather than len, so a short read shows up as a mismatch.
  for (int32_t i = 0; i < s->count; i++) out += hex(s->items[i]->data, s->items[i]->rlen) + "\n";
  return out;
}

}  // namespace

TEST(FileChain, AdjacentRangesMerge) {
  file_chain_ctx c{};
  make_chain(&c, 1 << 21, true, false);
  ASSERT_EQ(file_chain_init(&c), 0);
  // The chain is reset before ranges are added; the second chain below reuses the same context
  // after another reset.
  file_chain_reset(&c);
  file_chain_add(&c, 0, 65536);
  file_chain_add(&c, 65536, 65536);
  file_chain_add(&c, 131072, 65536);
  // This terminator closes the chain: the three adjacent 64 KiB ranges become one item of 196608
  // bytes, and side2 mirrors side1.
  file_chain_add(&c, 0, 0);
  ASSERT_EQ(c.side1->count, 1);
  ASSERT_EQ(c.side2->count, 1);
  EXPECT_EQ(c.side1->items[0]->off, 0u);
  EXPECT_EQ(c.side1->items[0]->len, 196608u);
  file_chain_reset(&c);
  file_chain_add(&c, 0, 100);
  file_chain_add(&c, 196608, 50);
  file_chain_add(&c, 0, 0);
  ASSERT_EQ(c.side1->count, 2);
  EXPECT_EQ(c.side1->items[0]->len, 50u);  // sorted by length
  EXPECT_EQ(c.side1->items[1]->len, 100u);
  file_chain_clear(&c);
  file_chain_exit(&c);
}

// Python builds read requests, we execute them over a file, python checks
// every entry of the reply against the file.
TEST(FileChain, ReadRequestRoundTripWithPython) {
  temp_dir d;
  const std::string path = d.path + "/src";
  run_shell("head -c 300000 /dev/urandom > '" + path + "'");
  // The base is 1000, so the last entry starts at 300990, past the 300000-byte file. Its reply
  // entry comes back short, which is why the checker stops at the first entry with m<l.
  const std::string req_hex = run_python(
      "import struct\n"
      "e=[(0,10),(5,1000),(4096,0),(100000,65536),(299990,10)]\n"
      "print((struct.pack('<Q',1000)+b''.join(struct.pack('<II',o,n) for o,n in e)).hex())\n");
  // The trailing newline from print is dropped before the hex is unhexed.
  std::vector<uint8_t> req = unhex_bytes(req_hex.substr(0, req_hex.size() - 1));
  os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> reply(1 << 20);
  const int n =
      file_chain_cpread_buf(f, &kFileIo, req.data(), req.size(), reply.data(), reply.size(), nullptr);
  os_file_close(f);
  ASSERT_GT(n, 0);
  // The checker walks the reply one entry at a time, comparing it against the file at base+off.
  // The walk must consume every reply byte.
  const std::string py = "import struct\nr=bytes.fromhex('" + hex(reply.data(), n) +
                         "')\nreq=bytes.fromhex('" + hex(req.data(), req.size()) + "')\nd=open('" + path +
                         "','rb').read()\nbase=struct.unpack_from('<Q',req,0)[0]\np=0;ok=True\n"
                         "for k in range(8,len(req),8):\n"
                         "  o,l=struct.unpack_from('<II',req,k); m=struct.unpack_from('<I',r,p)[0]; p+=4\n"
                         "  ok=ok and r[p:p+m]==d[base+o:base+o+l]; p+=m\n"
                         "  if m<l: break\n"
                         "print(ok and p==len(r))\n";
  EXPECT_EQ(run_python(py), "True\n");
}

// Python builds a write request; after we execute it the file equals
// python's own application of the same entries.
TEST(FileChain, WriteRequestRoundTripWithPython) {
  temp_dir d;
  const std::string out = d.path + "/out", ref = d.path + "/ref";
  run_shell("head -c 100000 /dev/urandom > '" + out + "' && cp '" + out + "' '" + ref + "'");
  // While the request is being built, each entry's random bytes also go into the reference file at
  // 2048+o, so the two files should end up equal.
  const std::string req_hex = run_python(
      "import struct,os\n"
      "e=[(0,10),(50,0),(70000,5000),(90,300)]\n"
      "req=struct.pack('<Q',2048)\n"
      "f=open('" +
      ref +
      "','r+b')\n"
      "for o,n in e:\n"
      "  b=os.urandom(n); req+=struct.pack('<II',o,n)+b; f.seek(2048+o); f.write(b)\n"
      "print(req.hex())\n");
  std::vector<uint8_t> req = unhex_bytes(req_hex.substr(0, req_hex.size() - 1));
  os_file* f = os_file_open(out.c_str(), OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  uint8_t reply[64];
  // 16 is four entries times one 4-byte slot.
  ASSERT_EQ(file_chain_cpwrite_buf(f, &kFileIo, req.data(), req.size(), reply, sizeof(reply), nullptr), 16);
  os_file_close(f);
  EXPECT_EQ(hex(reply, 16), "0a00000000000000881300002c010000");
  EXPECT_EQ(run_shell("cmp '" + out + "' '" + ref + "' && echo same"), "same\n");
}

TEST(FileChain, MalformedRequestsAreRefused) {
  std::vector<uint8_t> reply(4096);
  errp_rec errp{};
  uint8_t req[64] = {};
  {
    stderr_capture cap;
    // Twelve bytes leave 4 after the 8-byte base, which is less than one pair. The reason is
    // printed to stderr and also stored in errp.
    EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, req, 12, reply.data(), 4096, &errp), -1);
    EXPECT_NE(cap.text().find("lbs=4 <8"), std::string::npos);
  }
  EXPECT_STREQ(errp.msg, "invalid param lbs=4 <8");
  // A request holding only the base has no entries and gives a 0-byte reply. Five bytes do not
  // even hold the base.
  EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, req, 8, reply.data(), 4096, &errp), 0);
  EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, req, 5, reply.data(), 4096, &errp), -1);
  // A length near 2^32 must not wrap the capacity check.
  req[12] = req[13] = req[14] = req[15] = 0xFF;
  errp = {};
  EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, req, 16, reply.data(), 4096, &errp), -1);
  EXPECT_STREQ(errp.msg, "Data may be incorrect");
  // A write entry whose data would run past the request's end.
  EXPECT_EQ(file_chain_cpwrite_buf(nullptr, nullptr, req, 16, reply.data(), 4096, &errp), -1);
  // A length of 40 needs exactly 40 data bytes after the 16-byte header: 39 fails, 40 gives one
  // 4-byte reply slot.
  req[12] = 40;
  req[13] = req[14] = req[15] = 0;
  EXPECT_EQ(file_chain_cpwrite_buf(nullptr, nullptr, req, 16 + 39, reply.data(), 4096, &errp), -1);
  EXPECT_EQ(file_chain_cpwrite_buf(nullptr, nullptr, req, 16 + 40, reply.data(), 4096, &errp), 4);
  // No room for the reply slot.
  EXPECT_EQ(file_chain_cpwrite_buf(nullptr, nullptr, req, 16 + 40, reply.data(), 3, &errp), -1);
}

// One-sided chains over a file, item by item and chained, with items longer
// and shorter than the block size; python reads the same ranges.
TEST(FileChain, OneSidedReadOverAFile) {
  temp_dir d;
  const std::string path = d.path + "/src";
  run_shell("head -c 4000000 /dev/urandom > '" + path + "'");
  for (bool chained : {false, true}) {
    for (int32_t bsize : {4096, 65536}) {
      file_dev dev;
      dev.f = os_file_open(path.c_str(), OS_FILE_RDONLY);
      file_chain_ctx c{};
      make_chain(&c, bsize, false, chained);
      ASSERT_EQ(file_chain_init(&c), 0);
      file_chain_reset(&c);
      int64_t want = 0;
      // The seed differs for each mode and block size, so each pass uses a different set of
      // ranges.
      for (const range& r : some_ranges(bsize, bsize + chained)) file_chain_add(&c, r.off, r.len);
      file_chain_add(&c, 0, 0);
      // The expected total is the sum of the item lengths after merging, not of the added ranges.
      for (int32_t i = 0; i < c.side1->count; i++) want += c.side1->items[i]->len;
      int64_t total = -1;
      // The base of 777 is added to every item offset, and python_items uses the same base.
      ASSERT_EQ(file_chain_pread(&dev, &c, 777, &total), 0);
      EXPECT_EQ(total, want);
      EXPECT_TRUE(our_items(c.side1) == python_items(path, 777, c.side1)) << chained << " " << bsize;
      EXPECT_EQ(dev.cpreads > 0, chained);
      file_chain_exit(&c);
      os_file_close(dev.f);
    }
  }
}

TEST(FileChain, TwoSidedReadsEachDevice) {
  temp_dir d;
  const std::string a = d.path + "/a", b = d.path + "/b";
  run_shell("head -c 200000 /dev/urandom > '" + a + "'; head -c 200000 /dev/urandom > '" + b + "'");
  file_dev da, db;
  da.f = os_file_open(a.c_str(), OS_FILE_RDONLY);
  db.f = os_file_open(b.c_str(), OS_FILE_RDONLY);
  file_chain_ctx c{};
  make_chain(&c, 8192, true, true);
  ASSERT_EQ(file_chain_init(&c), 0);
  file_chain_reset(&c);
  for (const range& r : some_ranges(8192, 5)) file_chain_add(&c, r.off, r.len);
  file_chain_add(&c, 0, 0);
  int64_t total = 0;
  // Side 1 is read from device a at base 0, and side 2 from device b at base 100, using the same
  // offsets.
  ASSERT_EQ(file_chain_pread(&da, &c, 0, &total), 0);
  ASSERT_EQ(file_chain_pread2(&db, &c, 100), 0);
  EXPECT_TRUE(our_items(c.side1) == python_items(a, 0, c.side1));
  EXPECT_TRUE(our_items(c.side2) == python_items(b, 100, c.side2));
  file_chain_exit(&c);
  os_file_close(da.f);
  os_file_close(db.f);
}

// Writing items one by one and chained gives the file python makes.
TEST(FileChain, WriteChainOverAFile) {
  temp_dir d;
  for (bool chained : {false, true}) {
    const std::string out = d.path + "/out", ref = d.path + "/ref";
    run_shell("head -c 600000 /dev/zero > '" + out + "'");
    file_dev dev;
    dev.f = os_file_open(out.c_str(), OS_FILE_RDWR);
    file_chain_ctx c{};
    make_chain(&c, 4096, false, chained);
    ASSERT_EQ(file_chain_init(&c), 0);
    file_chain_reset(&c);
    for (const range& r : some_ranges(4096, 9)) file_chain_add(&c, r.off, r.len);
    file_chain_add(&c, 0, 0);
    std::string py = "f=open('" + ref + "','wb'); f.write(bytes(600000))\n";
    for (int32_t i = 0; i < c.side1->count; i++) {
      file_chain_item* it = c.side1->items[i];
      // Item i's byte k is (k*7+i) cast to 8 bits, which the Python script reproduces with %256 at
      // offset 50+off.
      for (uint32_t k = 0; k < it->len; k++) it->data[k] = static_cast<uint8_t>(k * 7 + i);
      py += "f.seek(" + std::to_string(50 + it->off) + "); f.write(bytes((k*7+" + std::to_string(i) +
            ")%256 for k in range(" + std::to_string(it->len) + ")))\n";
    }
    int64_t total = 0;
    ASSERT_EQ(file_chain_pwrite(&dev, &c, 50, &total), 0);
    os_file_close(dev.f);
    run_python(py + "f.close()\n");
    EXPECT_EQ(run_shell("cmp '" + out + "' '" + ref + "' && echo same"), "same\n") << chained;
    EXPECT_EQ(dev.cpwrites > 0, chained);
    file_chain_exit(&c);
  }
}

// 31 items of 64 KiB fill one 2 MiB read batch; the 32nd starts the next.
TEST(FileChain, BatchHoldsWhatFitsTheReply) {
  file_dev dev;
  file_chain_ctx c{};
  make_chain(&c, 1 << 21, false, true);
  c.local = 1;  // dry run: requests only parsed
  ASSERT_EQ(file_chain_init(&c), 0);
  file_chain_reset(&c);
  // The items are spaced 128 KiB apart, so none merge. Each reply entry takes 4+65536 bytes: 31 of
  // them take 2031740, which fits in 2097152, and 32 would take 2097280, which does not.
  for (uint32_t i = 0; i < 32; i++) file_chain_add(&c, i * 131072, 65536);
  file_chain_add(&c, 0, 0);
  int64_t total = 0;
  ASSERT_EQ(file_chain_pread(&dev, &c, 0, &total), 0);
  EXPECT_EQ(total, 32 * 65536);
  // Two batches were issued, each counted as one block of 2 MiB.
  EXPECT_EQ(c.side1->rd_calls_bs, 2ll << 21);
  file_chain_exit(&c);
}

namespace {
// Replies with one entry more than asked.
int bad_cpread(void*, const uint8_t* req, uint32_t n, uint8_t* reply, uint32_t cap) {
  // A valid reply is built first, and then a zero-length extra entry is appended after it.
  int len = file_chain_cpread_buf(nullptr, nullptr, req, n, reply, cap, nullptr);
  memset(reply + len, 0, 4);
  return len + 4;
}
// Reads only the first 10 bytes of the device (a short file).
int short_cpread(void*, const uint8_t* req, uint32_t n, uint8_t* reply, uint32_t cap) {
  // Reads at offset 10 or beyond return 0, and earlier reads are cut at byte 10.
  static const file_chain_io io{[](void*, void*, size_t len, int64_t off) -> ssize_t {
                                  return off >= 10 ? 0
                                                   : static_cast<ssize_t>(std::min<int64_t>(len, 10 - off));
                                },
                                nullptr, nullptr};
  return file_chain_cpread_buf(nullptr, &io, req, n, reply, cap, nullptr);
}
// Each call increments the counter behind c->user. From the second call on it returns nonzero,
// which stops the walk.
int stop_after_two(file_chain_ctx* c, int) { return ++*static_cast<int*>(c->user) >= 2; }
}  // namespace

TEST(FileChain, ReplyWithTooManyEntriesFails) {
  file_chain_ctx c{};
  make_chain(&c, 4096, false, true);
  c.cpread = bad_cpread;
  ASSERT_EQ(file_chain_init(&c), 0);
  file_chain_reset(&c);
  file_chain_add(&c, 0, 10);
  file_chain_add(&c, 100, 10);
  file_chain_add(&c, 0, 0);
  stderr_capture cap;
  // The device pointer is null, which works because bad_cpread never uses it. Index 2 is the entry
  // past the two items that were asked for.
  EXPECT_EQ(file_chain_pread(nullptr, &c, 0, nullptr), -1);
  EXPECT_NE(cap.text().find("idx=2 error: Too much Data"), std::string::npos);
  file_chain_exit(&c);
}

TEST(FileChain, ShortReadEndsTheBatch) {
  file_chain_ctx c{};
  make_chain(&c, 4096, false, true);
  c.cpread = short_cpread;
  ASSERT_EQ(file_chain_init(&c), 0);
  file_chain_reset(&c);
  file_chain_add(&c, 0, 4);
  file_chain_add(&c, 6, 5);  // runs past byte 10
  file_chain_add(&c, 0, 0);
  // A second chain appends to the same side, giving three items in total.
  file_chain_add(&c, 20, 6);
  file_chain_add(&c, 0, 0);
  ASSERT_EQ(c.side1->count, 3);
  ASSERT_EQ(file_chain_pread(nullptr, &c, 0, nullptr), 0);
  // Item 1 reads bytes 6 to 9 and comes up short. That ends the batch, so item 2 is left with rlen
  // 0.
  EXPECT_EQ(c.side1->items[0]->rlen, 4u);
  EXPECT_EQ(c.side1->items[1]->rlen, 4u);
  EXPECT_EQ(c.side1->items[2]->rlen, 0u);
  file_chain_exit(&c);
}

TEST(FileChain, ProgressCanStopTheWalk) {
  int calls = 0;
  file_chain_ctx c{};
  make_chain(&c, 4096, false, false);
  c.local = 1;
  c.progress = stop_after_two;
  c.user = &calls;
  ASSERT_EQ(file_chain_init(&c), 0);
  file_chain_reset(&c);
  for (uint32_t i = 0; i < 5; i++) file_chain_add(&c, i * 100, 10);
  file_chain_add(&c, 0, 0);
  int64_t total = 0;
  EXPECT_EQ(file_chain_pread(nullptr, &c, 0, &total), 0);
  // Only the two 10-byte items before the stop are counted, and the stop is recorded in c.stop.
  EXPECT_EQ(total, 20);
  EXPECT_EQ(c.stop, 1);
  file_chain_exit(&c);
}
