// Every streaming digest against an independent tool, fed whole, in pieces
// and across a saved state restored in a fresh context and in another
// process. SHA-1, SHA-256, SHA-512 and SM3 run on each of their CPU-specific
// (SHA extensions, AVX-512, AVX2) and portable paths, and a state saved on
// one path resumes on every other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace {
struct algo {
  const char* name;
  const char* tool;  // prints the digest as the first word of a line per file
  size_t dlen;
  size_t text_size;
  int cpu_paths;  // CPU-specific block functions besides the portable one
  void* (*create)();
  void (*destroy)(void*);
  void (*update)(void*, const void*, size_t);
  void (*final)(void*, uint8_t*);
  int (*get)(const void*, char*, size_t);
  int (*set)(void*, const char*);
};

template <class C, void (*I)(C*), void (*U)(C*, const void*, size_t), void (*F)(C*, uint8_t*),
          int (*G)(const C*, char*, size_t), int (*S)(C*, const char*)>
algo make(const char* name, const char* tool, size_t dlen, size_t text_size, int ni) {
  return {name,
          tool,
          dlen,
          text_size,
          ni,
          [] {
            auto* c = new C;
            I(c);
            return static_cast<void*>(c);
          },
          [](void* c) { delete static_cast<C*>(c); },
          [](void* c, const void* p, size_t n) { U(static_cast<C*>(c), p, n); },
          [](void* c, uint8_t* d) { F(static_cast<C*>(c), d); },
          [](const void* c, char* o, size_t n) { return G(static_cast<const C*>(c), o, n); },
          [](void* c, const char* t) { return S(static_cast<C*>(c), t); }};
}

const std::vector<algo>& algos() {
  static const std::vector<algo> a = {
      make<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx>(
          "md5", "md5sum", 16, PL_MD5_CTX_TEXT_SIZE, 0),
      make<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx, pl_sha1_set_ctx>(
          "sha1", "sha1sum", 20, PL_SHA1_CTX_TEXT_SIZE, 2),
      make<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final, pl_sha256_get_ctx,
           pl_sha256_set_ctx>("sha256", "sha256sum", 32, PL_SHA256_CTX_TEXT_SIZE, 2),
      make<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final, pl_sha512_get_ctx,
           pl_sha512_set_ctx>("sha512", "sha512sum", 64, PL_SHA512_CTX_TEXT_SIZE, 2),
      make<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx>(
          "sm3", "openssl dgst -sm3 -r", 32, PL_SM3_CTX_TEXT_SIZE, 1),
      {"xxh3_128", "xxhsum -H2", 16, PL_XXH3_CTX_TEXT_SIZE, 0,
       [] { return static_cast<void*>(pl_xxh3_128_new()); },
       [](void* c) { pl_xxh3_128_free(static_cast<XXH3_state_s*>(c)); },
       [](void* c, const void* p, size_t n) { pl_xxh3_128_update(static_cast<XXH3_state_s*>(c), p, n); },
       [](void* c, uint8_t* d) { pl_xxh3_128_final(static_cast<XXH3_state_s*>(c), d); },
       [](const void* c, char* o, size_t n) {
         return pl_xxh3_128_get_ctx(static_cast<const XXH3_state_s*>(c), o, n);
       },
       [](void* c, const char* t) { return pl_xxh3_128_set_ctx(static_cast<XXH3_state_s*>(c), t); }},
  };
  return a;
}

const algo& find_algo(const std::string& name) {
  for (const auto& a : algos())
    if (name == a.name) return a;
  return algos()[0];
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using ctx_ptr = std::unique_ptr<void, void (*)(void*)>;
ctx_ptr new_ctx(const algo& a) { return ctx_ptr(a.create(), a.destroy); }

std::string finish(const algo& a, void* c) {
  std::vector<uint8_t> d(a.dlen);
  a.final(c, d.data());
  return hex(d.data(), d.size());
}

// Feeds `data` in pieces of random length and, at `cut`, moves the state into
// a fresh context through its saved text.
std::string digest_with_restore(const algo& a, const std::string& data, size_t cut, std::mt19937& rng) {
  auto c = new_ctx(a);
  size_t pos = 0;
  while (pos < cut) {
    const size_t n = std::min<size_t>(cut - pos, rng() % 200);
    a.update(c.get(), data.data() + pos, n);
    pos += n;
  }
  std::vector<char> text(a.text_size);
  EXPECT_EQ(a.get(c.get(), text.data(), text.size()), 0);
  auto d = new_ctx(a);
  EXPECT_EQ(a.set(d.get(), text.data()), 0) << text.data();
  a.update(d.get(), data.data() + pos, data.size() - pos);
  return finish(a, d.get());
}

// The block functions a variant runs: the best the CPU has, the portable
// ones, or AVX2 where AVX-512 or the SHA extensions would be taken.
enum cpu_path { kBest, kPortable, kAvx2 };

struct variant {
  const algo* a;
  int path;
};

void use_path(int path) {
  hash_cpu_force_portable(path == kPortable);
  hash_cpu_force_avx2(path == kAvx2);
}

std::vector<variant> variants() {
  std::vector<variant> v;
  for (const auto& a : algos()) {
    v.push_back({&a, kBest});
    if (a.cpu_paths > 0) v.push_back({&a, kPortable});
    if (a.cpu_paths > 1) v.push_back({&a, kAvx2});
  }
  return v;
}

class HashDigest : public testing::TestWithParam<variant> {
 protected:
  void SetUp() override { use_path(GetParam().path); }
  void TearDown() override { use_path(kBest); }
};

std::vector<std::string> tool_digests(const algo& a, const std::vector<std::string>& files) {
  std::string cmd = a.tool;
  for (const auto& f : files) cmd += " " + f;
  std::istringstream in(run_shell(cmd + " 2>/dev/null"));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(0, line.find_first_of(" \t")));
  return out;
}

TEST_P(HashDigest, SmallInputsMatchTheToolWholeInPiecesAndAcrossARestore) {
  const algo& a = *GetParam().a;
  temp_dir dir;
  // Every length up to past two blocks (the padding's turns at 55/56,
  // 111/112, 119/120), then the boundaries of the pairs of blocks the AVX2
  // paths take.
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 130; ++n) sizes.push_back(n);
  for (size_t n : {191, 192, 255, 256, 257, 383, 384, 385, 511, 512, 513, 1000, (1 << 20) + 1}) sizes.push_back(n);
  std::vector<std::string> files, data;
  for (size_t i = 0; i < sizes.size(); ++i) {
    data.push_back(pattern(sizes[i], static_cast<uint32_t>(i)));
    files.push_back((fs::path(dir.path) / ("in" + std::to_string(i))).string());
    std::ofstream(files.back(), std::ios::binary) << data.back();
  }
  const auto want = tool_digests(a, files);
  ASSERT_EQ(want.size(), sizes.size());
  std::mt19937 rng(42);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(std::string(a.name) + " size " + std::to_string(sizes[i]));
    auto c = new_ctx(a);
    a.update(c.get(), data[i].data(), data[i].size());
    EXPECT_EQ(finish(a, c.get()), want[i]);
    if (sizes[i] <= 4096) {
      auto b = new_ctx(a);
      for (char ch : data[i]) a.update(b.get(), &ch, 1);
      EXPECT_EQ(finish(a, b.get()), want[i]);
    }
    for (int k = 0; k < 4; ++k) {
      const size_t cut = sizes[i] ? rng() % (sizes[i] + 1) : 0;
      EXPECT_EQ(digest_with_restore(a, data[i], cut, rng), want[i]) << "cut " << cut;
    }
    // Right after a whole block, with an empty buffer.
    if (sizes[i] >= 128) {
      EXPECT_EQ(digest_with_restore(a, data[i], 128, rng), want[i]);
    }
  }
}

// The saved text moves to a second process of this binary, which restores it,
// hashes the rest of the file and prints the digest. The file is many
// mebibytes, each unlike the others, and the cut falls inside a block far
// into it; a larger file shows no more and only slows the sanitizers' runs.
TEST_P(HashDigest, MebibytesFileResumesInAnotherProcess) {
  const algo& a = *GetParam().a;
  temp_dir dir;
  const size_t size = 12u << 20;
  const std::string file = (fs::path(dir.path) / "big").string();
  {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk = pattern(1 << 20, 99);
    for (size_t i = 0; i < size >> 20; ++i) {
      out << chunk;
      out.put(static_cast<char>(i));  // no two mebibytes alike
    }
  }
  const size_t fsize = fs::file_size(file);
  const auto want = tool_digests(a, {file});
  ASSERT_EQ(want.size(), 1u);

  std::mt19937 rng(7);
  const size_t cut = 3 * (size / 7) + rng() % 4096;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 20);
  auto c = new_ctx(a);
  for (size_t pos = 0; pos < cut;) {
    const size_t n = std::min(buf.size(), cut - pos);
    in.read(buf.data(), static_cast<std::streamsize>(n));
    a.update(c.get(), buf.data(), n);
    pos += n;
  }
  std::vector<char> text(a.text_size);
  ASSERT_EQ(a.get(c.get(), text.data(), text.size()), 0);
  const std::string state_file = (fs::path(dir.path) / "state").string();
  std::ofstream(state_file) << text.data();

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string child =
      run_shell("ZQ_TEST_HASH_RESUME='" + std::string(a.name) + " " + std::to_string(GetParam().path) + " " +
                file + " " + std::to_string(cut) + " " + state_file + "' " + self +
                " --gtest_also_run_disabled_tests --gtest_filter=HashResumeChild.DISABLED_Run"
                " | grep '^digest ' | cut -d' ' -f2");
  EXPECT_EQ(child, want[0] + "\n");

  // The same in this process, straight on.
  for (size_t pos = cut; pos < fsize;) {
    const size_t n = std::min(buf.size(), fsize - pos);
    in.read(buf.data(), static_cast<std::streamsize>(n));
    a.update(c.get(), buf.data(), n);
    pos += n;
  }
  EXPECT_EQ(finish(a, c.get()), want[0]);
}

// A state saved on each other path of the same digest, at cuts around the
// block and pair boundaries, resumes on this one.
TEST_P(HashDigest, StateSavedOnAnotherPathResumesOnThisOne) {
  const algo& a = *GetParam().a;
  if (a.cpu_paths == 0) GTEST_SKIP() << "one path only";
  temp_dir dir;
  const std::string data = pattern(777, 5);
  const std::string file = (fs::path(dir.path) / "in").string();
  std::ofstream(file, std::ios::binary) << data;
  const auto want = tool_digests(a, {file});
  ASSERT_EQ(want.size(), 1u);
  for (const variant& from : variants()) {
    if (from.a != &a || from.path == GetParam().path) continue;
    for (size_t cut : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 191, 192, 255, 256, 257, 640}) {
      SCOPED_TRACE("saved on path " + std::to_string(from.path) + " at " + std::to_string(cut));
      use_path(from.path);
      auto c = new_ctx(a);
      a.update(c.get(), data.data(), cut / 3);
      a.update(c.get(), data.data() + cut / 3, cut - cut / 3);
      std::vector<char> text(a.text_size);
      ASSERT_EQ(a.get(c.get(), text.data(), text.size()), 0);
      use_path(GetParam().path);
      auto d = new_ctx(a);
      ASSERT_EQ(a.set(d.get(), text.data()), 0) << text.data();
      a.update(d.get(), data.data() + cut, 100);
      a.update(d.get(), data.data() + cut + 100, data.size() - cut - 100);
      EXPECT_EQ(finish(a, d.get()), want[0]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, HashDigest, testing::ValuesIn(variants()), [](const auto& info) {
  return std::string(info.param.a->name) + (info.param.path == kPortable ? "_portable"
                                            : info.param.path == kAvx2   ? "_avx2"
                                                                         : "");
});

// Runs only when started by the test above.
TEST(HashResumeChild, DISABLED_Run) {
  const char* env = getenv("ZQ_TEST_HASH_RESUME");
  ASSERT_NE(env, nullptr);
  std::istringstream args(env);
  std::string name, file, state_file;
  int path;
  size_t cut;
  args >> name >> path >> file >> cut >> state_file;
  use_path(path);
  const algo& a = find_algo(name);
  std::string text;
  std::getline(std::ifstream(state_file), text);
  auto c = new_ctx(a);
  ASSERT_EQ(a.set(c.get(), text.c_str()), 0);
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(cut));
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    a.update(c.get(), buf.data(), static_cast<size_t>(in.gcount()));
  printf("digest %s\n", finish(a, c.get()).c_str());
}
}  // namespace
