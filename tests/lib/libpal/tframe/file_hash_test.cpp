/*
 * Tests the file_hash context against python's hashlib and xxhsum, and also tests its refusals,
 * limits, read failures and text helpers. Each case opens a context from a file_hash_param, calls
 * file_hash_cal once per range in order, reads results through file_hash_get_ctx,
 * file_hash_get_plist and file_hash_final, then closes it. The per-piece forms are checked by
 * formatting both sides as one "name digest sums list" line per form and comparing the maps whole.
 * A state saved with file_hash_get_ctx can be passed back through param.saved to resume hashing in
 * a new context.
 */
#include "libpal/tframe/file_hash.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/libpal/tframe/tframe_test_util.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_readahead.h"
#include "libpal/tframe/thread_pool.h"
#include "support/test_util.h"

namespace {

// One file_hash_cal call: start offset and byte count; the python script splits the same ranges
// into blocks.
struct range {
  int64_t off;
  uint32_t len;
};

const uint32_t kPForms = HASH_PMD5 | HASH_PSHA1 | HASH_PSHA256 | HASH_PSHA512 | HASH_PSM3 | HASH_PXXH3;
// Index i here names the bit at index i of kPBits; our_pforms walks the six entries assuming that
// pairing.
const char* kPNames[] = {"pmd5", "psha1", "psha256", "psha512", "psm3", "pxxh3"};
const uint32_t kPBits[] = {HASH_PMD5, HASH_PSHA1, HASH_PSHA256, HASH_PSHA512, HASH_PSM3, HASH_PXXH3};

// The per-piece forms written in python from their definition: each block
// of each range hashed on its own (hashlib; xxhsum for XXH3-128), digest
// byte i added into 32-bit word i, the final digest the CRC-8 of each word.
// Per form: "name final sums lastlist".
std::map<std::string, std::string> python_pforms(const std::string& path, const std::string& dir, int bs,
                                                 const std::vector<range>& ranges) {
  std::string rs;
  // Builds a python tuple list such as "(0,300000),(300000,299999),"; the trailing comma is legal
  // inside python's brackets.
  for (const range& r : ranges) rs.append("(").append(std::to_string(r.off)).append(",").append(std::to_string(r.len)).append("),");
  // Blocks that would start at or past the file's end are dropped and the last block of a range is
  // cut short. Sums run over every range, but "last" is reset per range, so only the last range's
  // block digests are printed. The CRC-8 of the word 0x00000001 (bytes 00 00 00 01) is 0x07, since
  // the single 1 bit reaches bit 7 after seven shifts and the eighth XORs in 7.
  const std::string py =
      "import hashlib,subprocess,os\n"
      "d=open('" +
      path + "','rb').read(); bs=" + std::to_string(bs) + "; ranges=[" + rs +
      "]\n"
      "blocks=[]\n"
      "for o,n in ranges:\n"
      "  blocks.append([d[o+k:o+min(n,k+bs)] for k in range(0,n,bs) if o+k<len(d)])\n"
      "flat=[b for r in blocks for b in r]\n"
      "names=[]\n"
      "for i,b in enumerate(flat):\n"
      "  p=os.path.join('" +
      dir +
      "','b%d'%i); open(p,'wb').write(b); names.append(p)\n"
      "out=subprocess.run(['xxhsum','-H2']+names,capture_output=True,text=True).stdout.split('\\n')\n"
      "xx={l.split()[1]:bytes.fromhex(l.split()[0]) for l in out if l}\n"
      "xd={}\n"
      "for i,b in enumerate(flat): xd[id(b)]=xx[names[i]]\n"
      "f={'pmd5':lambda b:hashlib.md5(b).digest(),'psha1':lambda b:hashlib.sha1(b).digest(),\n"
      "   'psha256':lambda b:hashlib.sha256(b).digest(),'psha512':lambda b:hashlib.sha512(b).digest(),\n"
      "   'psm3':lambda b:hashlib.new('sm3',b).digest(),'pxxh3':lambda b:xd[id(b)]}\n"
      "def crc8(x):\n"
      "  c=0\n"
      "  for v in x:\n"
      "    c^=v\n"
      "    for _ in range(8): c=((c<<1)^7)&255 if c&128 else (c<<1)&255\n"
      "  return c\n"
      "for name,fn in f.items():\n"
      "  sums=None\n"
      "  for r in blocks:\n"
      "    last=[]\n"
      "    for b in r:\n"
      "      g=fn(b); last.append(g.hex())\n"
      "      sums=sums or [0]*len(g)\n"
      "      for i,x in enumerate(g): sums[i]=(sums[i]+x)&0xffffffff\n"
      "  print(name, ''.join('%02x'%crc8(s.to_bytes(4,'big')) for s in sums), ','.join('%x'%s for s in "
      "sums), "
      "'|'.join(last))\n";
  std::map<std::string, std::string> m;
  std::istringstream in(run_python(py));
  // The key is the form name before the first space; the value keeps the whole line so digest,
  // sums and list are all compared.
  for (std::string line; std::getline(in, line);) m[line.substr(0, line.find(' '))] = line;
  return m;
}

// Our per-piece results in the same form.
std::map<std::string, std::string> our_pforms(file_hash_ctx* ctx) {
  // Fixed text buffers of 64 KiB for the state and 1 MiB for the piece list bound what these tests
  // can hold.
  std::string state(1 << 16, '\0'), plist(1 << 20, '\0');
  file_hash_get_ctx(ctx, state.data(), state.size());
  file_hash_get_plist(ctx, plist.data(), plist.size());
  std::map<std::string, std::string> m;
  for (int i = 0; i < 6; i++) {
    uint8_t d[64];
    // Only the form's own digest size is hexed out of the 64-byte buffer.
    const int size = file_hash_digest_size(kPBits[i]);
    EXPECT_EQ(file_hash_final(ctx, kPBits[i], d, sizeof(d)), 0);
    char sums[4096], list[1 << 16];
    // Pulls the comma-separated word sums that follow this form's name in the saved state,
    // matching python's '%x' list.
    file_hash_find_ctx(state.c_str(), kPBits[i], sums, sizeof(sums));
    std::string line = std::string(kPNames[i]) + " ";
    // A plist line is "name d1|d2|..."; the list runs from after "name " to the next newline, or
    // to the end of the text.
    const size_t at = plist.find(line);
    const size_t end = plist.find('\n', at);
    snprintf(
        list, sizeof(list), "%s",
        plist.substr(at + line.size(), end == std::string::npos ? std::string::npos : end - at - line.size())
            .c_str());
    // Same layout as the python print, so equal maps mean equal digests, sums and last-range
    // lists.
    m[kPNames[i]] = std::string(kPNames[i]) + " " + hex(d, size) + " " + sums + " " + list;
  }
  return m;
}

// Hashes the ranges with a fresh context over the file.
std::map<std::string, std::string> run_pforms(os_file* f, int bs, const std::vector<range>& ranges, bool pool,
                                              thread_pool* ext) {
  errp_rec errp{};
  file_hash_param p{};
  p.flags = kPForms;
  p.user = f;
  p.bs = bs;
  p.use_pool = pool;
  p.pool = ext;
  // A fresh context per call keeps the single-thread and pool runs from sharing any sums.
  file_hash_ctx* ctx = file_hash_open(&p, &errp);
  EXPECT_NE(ctx, nullptr) << errp_str(&errp);
  // An empty map makes the caller's comparison fail instead of dereferencing a null context.
  if (ctx == nullptr) return {};
  for (const range& r : ranges) EXPECT_EQ(file_hash_cal(ctx, r.off, r.len), 0) << errp_str(&errp);
  auto m = our_pforms(ctx);
  file_hash_close(ctx);
  return m;
}

}  // namespace

// Several block sizes, ranges that do not divide into blocks, a tail block
// at the end of the file; one hashing thread and pools of 1, 2, 3 and 8
// workers all give python's results.
TEST(FileHash, PerPieceFormsAgainstPython) {
  temp_dir d;
  const std::string path = d.path + "/in";
  // 1000003 bytes with bs 4096 gives 244 whole blocks and a 579-byte tail.
  run_shell("head -c 1000003 /dev/urandom > '" + path + "'");
  os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  struct config {
    int bs;
    std::vector<range> ranges;
  };
  // Second config: 300000 bytes is 4 blocks of 65536 plus 37856. Third config starts at offset 5
  // and runs past the end, leaving 999998 bytes: blocks of 333333, 333333 and 333332.
  const std::vector<config> configs = {
      {4096, {{0, 1000003}}},
      {65536, {{0, 300000}, {300000, 299999}, {900000, 250000}}},  // the last one ends at the file's end
      {333333, {{5, 1000003}}},
  };
  for (const config& c : configs) {
    // Each config starts with an empty block directory for the per-block files the script writes.
    run_shell("mkdir -p '" + d.path + "/blk' && rm -f '" + d.path + "/blk/'*");
    const auto want = python_pforms(path, d.path + "/blk", c.bs, c.ranges);
    // Six lines, one per form; fewer means the script or xxhsum produced no output for some form.
    ASSERT_EQ(want.size(), 6u);
    EXPECT_EQ(run_pforms(f, c.bs, c.ranges, false, nullptr), want) << "single, bs " << c.bs;
    for (int workers : {1, 2, 3, 8}) {
      thread_pool_param tp{workers, "hash_test", nullptr};
      thread_pool* pool = thread_pool_init(&tp);
      ASSERT_NE(pool, nullptr);
      EXPECT_EQ(run_pforms(f, c.bs, c.ranges, true, pool), want) << workers << " workers, bs " << c.bs;
      thread_ctx_exit(pool);
    }
  }
  // Asking for the pool without giving one must give the same results as the single hashing
  // thread.
  EXPECT_EQ(run_pforms(f, 4096, {{0, 1000003}}, true, nullptr),
            run_pforms(f, 4096, {{0, 1000003}}, false, nullptr));
  os_file_close(f);
}

// Streaming digests over several ranges, resumed from a saved state in
// the middle, against the coreutils, openssl-backed hashlib and xxhsum.
TEST(FileHash, StreamingDigestsAndResume) {
  temp_dir d;
  const std::string path = d.path + "/in";
  run_shell("head -c 700001 /dev/urandom > '" + path + "'");
  os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  const uint32_t flags =
      HASH_MD5 | HASH_SHA1 | HASH_SHA256 | HASH_SHA512 | HASH_SM3 | HASH_XXH3 | HASH_PSHA256;
  errp_rec errp{};
  file_hash_param p{};
  p.flags = flags;
  p.user = f;
  p.bs = 65536;
  p.count = 4;
  p.use_pool = 1;  // switched off by the streaming forms
  file_hash_ctx* a = file_hash_open(&p, &errp);
  ASSERT_NE(a, nullptr);
  // Opening with streaming forms clears use_pool even though the param asked for it.
  EXPECT_EQ(a->use_pool, 0);
  // The two ranges are contiguous and cover bytes 0..462144 before the state is saved.
  ASSERT_EQ(file_hash_cal(a, 0, 262144), 0);
  ASSERT_EQ(file_hash_cal(a, 262144, 200000), 0);
  std::string state(1 << 16, '\0');
  file_hash_get_ctx(a, state.data(), state.size());
  file_hash_close(a);
  p.saved = state.c_str();
  file_hash_ctx* b = file_hash_open(&p, &errp);
  ASSERT_NE(b, nullptr) << errp_str(&errp);
  // 462144 + 262144 = 724288 is past 700001, so only 237857 bytes are read. Restored digests must
  // then equal those of the whole file.
  ASSERT_EQ(file_hash_cal(b, 462144, 262144), 0);  // ends early at the file's end
  std::string ours;
  for (uint32_t bit : {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA512, HASH_SM3, HASH_XXH3}) {
    uint8_t dg[64];
    ASSERT_EQ(file_hash_final(b, bit, dg, sizeof(dg)), 0);
    ours += hex(dg, file_hash_digest_size(bit)) + "\n";
  }
  file_hash_close(b);
  os_file_close(f);
  // Five hashlib digests then xxhsum's XXH3-128 token, in the same order as the loop above.
  const std::string want =
      run_python("import hashlib,subprocess\nd=open('" + path +
                 "','rb').read()\n"
                 "for n in ['md5','sha1','sha256','sha512','sm3']: print(hashlib.new(n,d).hexdigest())\n"
                 "print(subprocess.run(['xxhsum','-H2','" +
                 path + "'],capture_output=True,text=True).stdout.split()[0])\n");
  EXPECT_EQ(ours, want);
}

// A short block ends its range, not the hashing thread: a later range of
// the same context is hashed as well.
TEST(FileHash, LaterRangeAfterAShortBlock) {
  temp_dir d;
  const std::string path = d.path + "/in";
  run_shell("head -c 10000 /dev/urandom > '" + path + "'");
  os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
  errp_rec errp{};
  file_hash_param p{};
  p.flags = HASH_SHA256 | HASH_PSHA256;
  p.user = f;
  p.bs = 4096;
  p.count = 4;
  p.timeout_ms = 5000;
  file_hash_ctx* ctx = file_hash_open(&p, &errp);
  ASSERT_NE(ctx, nullptr);
  // The range covers 6000..22384, but 4000 bytes remain, so its single partial block ends it.
  ASSERT_EQ(file_hash_cal(ctx, 6000, 16384), 0);  // short: the file ends at 10000
  ASSERT_EQ(file_hash_cal(ctx, 0, 6000), 0) << errp_str(&errp);
  uint8_t dg[32];
  ASSERT_EQ(file_hash_final(ctx, HASH_SHA256, dg, sizeof(dg)), 0);
  file_hash_close(ctx);
  os_file_close(f);
  // The expected digest follows call order, not file order: bytes from 6000 onward, then 0..6000.
  EXPECT_EQ(hex(dg, 32) + "\n",
            run_python("import hashlib\nd=open('" + path +
                       "','rb').read()\nprint(hashlib.sha256(d[6000:]+d[:6000]).hexdigest())\n"));
}

TEST(FileHash, OpenRefusals) {
  errp_rec errp{};
  file_hash_param p{};
  p.bs = 4096;
  // A bit outside the known forms is refused as not supported, and the bad value is logged to
  // stderr.
  p.flags = 0x1000;
  {
    stderr_capture cap;
    EXPECT_EQ(file_hash_open(&p, &errp), nullptr);
    EXPECT_NE(cap.text().find("flag=0x1000"), std::string::npos);
  }
  EXPECT_EQ(errp.verrno, VERR_NOT_SUPPORTED);
  p.flags = 0;
  EXPECT_EQ(file_hash_open(&p, &errp), nullptr);
  EXPECT_EQ(errp.verrno, VERR_INVALID_PARAMETER);
  // A saved line that does not restore fails the open.
  p.flags = HASH_MD5 | HASH_PMD5;
  p.count = 2;
  // With count 2, both saved lines must make the open fail with an invalid parameter.
  for (const char* saved : {"md5 1,2,3", "pmd5 1,2"}) {
    p.saved = saved;
    errp = {};
    stderr_capture cap;
    EXPECT_EQ(file_hash_open(&p, &errp), nullptr) << saved;
    EXPECT_EQ(errp.verrno, VERR_INVALID_PARAMETER);
  }
}

namespace {
// zero_read reports end of input at once, fail_read reports failure, and describe fills the record
// when a read fails.
ssize_t zero_read(void*, void*, size_t, int64_t) { return 0; }
ssize_t fail_read(void*, void*, size_t, int64_t) { return -1; }
void describe(void*, errp_rec* errp) { ERRP_SET(errp, VERR_INVALID_MAGIC, "device gone"); }
std::atomic<int> g_preads{0};
// Always returns the full length of ones and counts each call, so tests can tell how many reads
// reached it.
ssize_t counting_read(void*, void* buf, size_t len, int64_t) {
  g_preads++;
  memset(buf, 1, len);
  return static_cast<ssize_t>(len);
}
}  // namespace

TEST(FileHash, RangeLimitsAndReadFailures) {
  errp_rec errp{};
  file_hash_param p{};
  p.flags = HASH_PMD5;
  p.bs = 1 << 20;
  p.pread = counting_read;
  p.vperror = describe;
  p.use_pool = 1;
  file_hash_ctx* ctx = file_hash_open(&p, &errp);
  ASSERT_NE(ctx, nullptr);
  // With bs of 1 MiB, a 5000000-byte range rounds up to 5 whole blocks, so max_len becomes
  // 5242880.
  ASSERT_EQ(file_hash_cal(ctx, 0, 5000000), 0);
  EXPECT_EQ(ctx->max_len, 5u << 20);
  {
    stderr_capture cap;
    // 6 MiB is 6291456, over max_len, so the range is refused with -1.
    EXPECT_EQ(file_hash_cal(ctx, 0, 6u << 20), -1);
    EXPECT_NE(cap.text().find("len=6291456 > max_len=5242880"), std::string::npos);
  }
  file_hash_close(ctx);
  for (bool pool : {false, true}) {
    p.use_pool = pool;
    p.pread = zero_read;
    ctx = file_hash_open(&p, &errp);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(file_hash_cal(ctx, 0, 100), -1);
    // A zero-length read at offset 0 ends the range as EOF, both with and without the pool.
    EXPECT_EQ(errp.verrno, VERR_EOF);
    file_hash_close(ctx);
    p.pread = fail_read;
    ctx = file_hash_open(&p, &errp);
    EXPECT_EQ(file_hash_cal(ctx, 0, 100), -1);
    // The failed read's error comes from the vperror callback, so verrno is describe's code.
    EXPECT_EQ(errp.verrno, VERR_INVALID_MAGIC);
    file_hash_close(ctx);
  }
}

// An input that ends inside a range: after a short block the range is
// complete; with no byte left on a block boundary it fails with -110. The
// bytes read are known either way.
TEST(FileHash, InputThatEndsInsideARange) {
  const int32_t bs = 65536;
  struct end_case {
    int64_t end;
    int ret;
  };
  // end 3*bs stops on a block boundary and fails; 3*bs+100 leaves a 100-byte short block, which
  // completes the range; end 0 fails. In all three cases last_len equals the bytes actually read.
  for (const end_case c : {end_case{3 * bs, -1}, end_case{3 * bs + 100, 0}, end_case{0, -1}}) {
    for (uint32_t flags : {uint32_t{HASH_PMD5}, uint32_t{HASH_PMD5 | HASH_MD5}}) {  // pool, hashing thread
      cut_input in{c.end, 1000};
      errp_rec errp{};
      file_hash_param p{};
      p.flags = flags;
      p.user = &in;
      p.pread = cut_input::read;
      p.vperror = describe;
      p.bs = bs;
      p.count = 8;
      p.use_pool = 1;
      file_hash_ctx* ctx = file_hash_open(&p, &errp);
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(file_hash_cal(ctx, 0, 5 * bs), c.ret) << c.end << " flags " << flags;
      EXPECT_EQ(ctx->last_len, c.end) << c.end << " flags " << flags;
      if (c.ret != 0) {
        EXPECT_EQ(errp.verrno, VERR_EOF);
      }
      file_hash_close(ctx);
    }
  }
}

TEST(FileHash, ReadAheadWindowAndEndLimit) {
  g_preads = 0;
  // The first 4096-byte read fills the whole 1 MiB window with one pread; the next read at 4096 is
  // served from it.
  file_readahead* ra = file_readahead_new(0, 1 << 20, nullptr, counting_read);
  ASSERT_NE(ra, nullptr);
  std::vector<uint8_t> buf(3 << 20);
  EXPECT_EQ(file_readahead_read(ra, buf.data(), 4096, 0), 4096);
  EXPECT_EQ(ra->filled, 1u << 20);
  EXPECT_EQ(file_readahead_read(ra, buf.data(), 4096, 4096), 4096);
  EXPECT_EQ(g_preads.load(), 1);
  // The direct path (a read of at least the buffer size) is clipped too.
  EXPECT_EQ(file_readahead_read(ra, buf.data(), 3 << 20, (1 << 20) - 100), 100);
  // A read starting at the 1 MiB end returns 0.
  EXPECT_EQ(file_readahead_read(ra, buf.data(), 4096, 1 << 20), 0);
  file_readahead_free(ra);
}

TEST(FileHash, TextForms) {
  // Unknown names are skipped if at least one name is known; "foo" alone and the upper-case "MD5"
  // both give -1. The result is 0x401 for md5 and xxh3.
  EXPECT_EQ(file_hash_str_2_flag("md5,xxh3,foo"), 0x401);
  EXPECT_EQ(file_hash_str_2_flag("foo"), -1);
  EXPECT_EQ(file_hash_str_2_flag("MD5"), -1);
  // 0x405 is 0x401 plus pmd5, printed in bit order and joined by '|'.
  EXPECT_STREQ(file_hash_flag_2_str(0x405), "md5|xxh3|pmd5");
  str_vector v;
  str_vector_init(&v, 0);
  // Only the first line's list is split: three items, with "dd" of the psha1 line left out.
  EXPECT_EQ(file_hash_split_plist("pmd5 aa|bb|cc\npsha1 dd", &v), 0);
  ASSERT_EQ(v.len, 3u);
  EXPECT_STREQ(v.items[2], "cc");
  // A form name with no list after it fails.
  EXPECT_EQ(file_hash_split_plist("pmd5", &v), -1);
  str_vector_destroy(&v);
  char out[64];
  EXPECT_EQ(file_hash_find_ctx("md5 1,2\npsha1 3,4", HASH_PSHA1, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "3,4");
  // A form missing from the state gives -1 and leaves out as an empty string.
  EXPECT_EQ(file_hash_find_ctx("md5 1,2", HASH_SHA1, out, sizeof(out)), -1);
  EXPECT_STREQ(out, "");
  errp_rec errp{};
  file_hash_param p{};
  p.flags = HASH_SHA512;
  p.bs = 4096;
  p.count = 1;
  file_hash_ctx* ctx = file_hash_open(&p, &errp);
  ASSERT_NE(ctx, nullptr);
  uint8_t d[64];
  // A 32-byte buffer is too small for SHA-512's 64 bytes; the next call asks for MD5, which the
  // context was not opened with.
  EXPECT_EQ(file_hash_final(ctx, HASH_SHA512, d, 32), -1);
  EXPECT_EQ(file_hash_final(ctx, HASH_MD5, d, 64), -1);
  file_hash_close(ctx);
}
