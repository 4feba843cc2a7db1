// zqi devices: writes land in the cache, the raw device stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd.h"
#include "liblog/log2.h"
#include "libzqi/fcache.h"
#include "libzqi/libzqi.h"

namespace {

constexpr int64_t kRaw = 10 << 20;
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class ZqiTest : public BdTest {
 protected:
  void SetUp() override {
    raw = dir.path + "/raw.img";
    run_shell("head -c " + std::to_string(kRaw) + " /dev/urandom > '" + raw + "'; cp '" + raw + "' '" + raw +
              ".orig'");
    unsetenv("ZQ_CACHE");
  }
  void TearDown() override { unsetenv("ZQ_CACHE"); }

  bd_dev* open_rw(const std::string& name) { return open(name, OS_FILE_RDWR | BD_OPEN_PROBE); }

  bool raw_unchanged() { return run_shell("cmp -s '" + raw + "' '" + raw + ".orig' && echo same") == "same\n"; }

  // The whole device, read in 1 MiB pieces.
  std::string read_all(bd_dev* dev) {
    std::string out(static_cast<size_t>(bd_size(dev)), '\0');
    for (int64_t off = 0; off < static_cast<int64_t>(out.size()); off += 1 << 20)
      EXPECT_EQ(bd_pread(dev, out.data() + off, 1 << 20, off), 1 << 20);
    return out;
  }

  // sha256 of the raw file with `len` bytes of `fill` at `off`, by python.
  std::string expected_sha(int64_t off, int len, int fill) {
    return run_python("import hashlib; b=bytearray(open('" + raw + "','rb').read()); b[" + std::to_string(off) +
                      ":" + std::to_string(off + len) + "]=bytes([" + std::to_string(fill) + "])*" +
                      std::to_string(len) + "; print(hashlib.sha256(b).hexdigest())");
  }
  std::string sha(const std::string& data) {
    const std::string p = dir.path + "/read.bin";
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return run_shell("sha256sum '" + p + "' | cut -d' ' -f1");
  }

  std::string raw;
};

TEST_F(ZqiTest, WriteLandsInTheCacheAndReadsSeeIt) {
  const std::string cache = dir.path + "/c.cache";
  bd_dev* dev = open_rw(raw + "?wcache=" + cache);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_STREQ(bd_get_type_name(dev), "zqi");
  std::vector<uint8_t> buf(512, 0x5a);
  const int64_t off = 3 * (1 << 20) + 4096;
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), off), 512);
  EXPECT_EQ(bd_sync(dev), 0);
  EXPECT_EQ(sha(read_all(dev)), expected_sha(off, 512, 0x5a));
  bd_close(dev);
  EXPECT_TRUE(raw_unchanged());
  // Header, 10 map entries, one block; entry 3 points after the map.
  EXPECT_EQ(run_python("import os,struct; d=open('" + cache +
                       "','rb').read(); print(os.path.getsize('" + cache +
                       "'), d[:4], struct.unpack_from('<HHIIQ', d, 4), struct.unpack_from('<10Q', d, 24))"),
            "1048680 b'ZQI1' (1, 0, 512, 1048576, 10485760) (0, 0, 0, 104, 0, 0, 0, 0, 0, 0)\n");
  // The project written beside the cache reopens the same view, and keeps
  // no cipher key.
  const std::string proj = dir.path + "/c.zqi";
  struct stat st {};
  ASSERT_EQ(stat(proj.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  dev = open(proj, OS_FILE_RDONLY | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(sha(read_all(dev)), expected_sha(off, 512, 0x5a));
  bd_close(dev);
}

TEST_F(ZqiTest, ProjectFileKeepsNoSecretsAndRefusesControlCharacters) {
  const std::string cache = dir.path + "/sub/dir/k.cache";
  bd_dev* dev = open_rw(raw + "?alg=aes&key=" + kKey + "&wcache=" + cache);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  bd_close(dev);
  // The missing directories were made before the project was written.
  const std::string text = run_shell("cat '" + dir.path + "/sub/dir/k.zqi'");
  EXPECT_EQ(text,
            "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + raw + "\ncache_file=k.cache\nalg=aes\n");
  EXPECT_EQ(text.find(kKey), std::string::npos);
  // A name with a line break cannot become an ini line: no project.
  dev = open_rw(raw + "?proxy=a\nb=1&wcache=" + dir.path + "/n.cache");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  bd_close(dev);
  EXPECT_EQ(run_shell("ls '" + dir.path + "' | grep -c n.zqi || true"), "0\n");
}

TEST_F(ZqiTest, ProjectFileDropsEveryKeyNamesHideAndDebugLinesMaskThem) {
  const std::string cache = dir.path + "/s.cache";
  // Keys no device reads are refused at open; these are the secrets it reads.
  const std::string secrets = "password=p1&cookie=t3&username=u7";
  const int level = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_DBG);
  stderr_capture cap;
  bd_dev* dev = open_rw(raw + "?" + secrets + "&read_timeout=9&wcache=" + cache);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  bd_close(dev);
  const std::string text = run_shell("cat '" + dir.path + "/s.zqi'");
  EXPECT_EQ(text, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + raw + "?read_timeout=9\ncache_file=s.cache\n");
  // Reopened through the project, the query's secrets reach no log line.
  const std::string proj = dir.path + "/p.zqi";
  run_shell("printf '[base]\\ntype=cache_wfile\\n[cache_wfile]\\nraw_file=raw.img?cookie=s9\\ncache_file=memory\\n' > '" +
            proj + "'");
  dev = open(proj + "?password=s10&debug=3", OS_FILE_RDONLY | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  bd_close(dev);
  const std::string log = cap.text();
  log2_set_level(nullptr, level);
  EXPECT_NE(log.find("raw_file=[raw.img?cookie=_] param=[password=_&debug=3]"), std::string::npos) << log;
  for (const char* secret : {"p1", "t3", "u7", "s9", "s10"}) {
    EXPECT_EQ(text.find(std::string("=") + secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(std::string("=") + secret), std::string::npos) << secret << "\n" << log;
  }
}

TEST_F(ZqiTest, CacheFileIsOwnerOnlyAndNoLinkIsFollowed) {
  const mode_t old = umask(022);
  const std::string cache = dir.path + "/m.cache";
  bd_dev* dev = open_rw(raw + "?wcache=" + cache);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(512, 0x33);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 0), 512);
  bd_close(dev);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link in the cache's place, to a file or to nothing, is not followed:
  // the open fails and the link's target stays as it was.
  const std::string victim = dir.path + "/victim";
  run_shell("printf keep > '" + victim + "'");
  for (const std::string& target : {victim, dir.path + "/nothing"}) {
    SCOPED_TRACE(target);
    const std::string link = dir.path + "/l.cache";
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    dev = open_rw(raw + "?wcache=" + link);
    if (dev) {
      bd_pwrite(dev, buf.data(), buf.size(), 0);
      bd_close(dev);
    }
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(run_shell("cat '" + victim + "'"), "keep");
    EXPECT_NE(access((dir.path + "/nothing").c_str(), F_OK), 0);
  }
}

TEST_F(ZqiTest, ProjectsReopenByRelativeAndBareNamesFromAnyDirectory) {
  // Written in one working directory for a device named relatively, read
  // from others by relative and bare names of the project.
  run_shell("mkdir -p '" + dir.path + "/work/zq' '" + dir.path + "/caches' '" + dir.path + "/else' && mv '" + raw +
            "' '" + dir.path + "/work/zq/raw.img'");
  raw = dir.path + "/work/zq/raw.img";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir((dir.path + "/work").c_str()), 0);
  bd_dev* dev = open_rw("zq/raw.img?wcache=" + dir.path + "/caches/c.cache");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(4096, 0x6b);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 2 << 20), 4096);
  bd_close(dev);
  EXPECT_EQ(run_shell("grep raw_file '" + dir.path + "/caches/c.zqi'"), "raw_file=" + raw + "\n");
  // A hand-written project beside the cache, with relative names only.
  run_shell("printf '[base]\\ntype=cache_wfile\\n[cache_wfile]\\nraw_file=../work/zq/raw.img\\ncache_file=c.cache\\n'"
            " > '" + dir.path + "/caches/rel.zqi'");
  const std::string want = expected_sha(2 << 20, 4096, 0x6b);
  const struct {
    std::string cwd, name;
  } cases[] = {{dir.path + "/caches", "c.zqi"},     {dir.path + "/caches", "rel.zqi"},
               {dir.path + "/else", "../caches/c.zqi"}, {dir.path + "/else", "../caches/rel.zqi"},
               {dir.path, "caches/rel.zqi"},         {"/", dir.path.substr(1) + "/caches/c.zqi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " " + c.name);
    ASSERT_EQ(chdir(c.cwd.c_str()), 0);
    dev = open(c.name, OS_FILE_RDONLY | BD_OPEN_PROBE);
    if (dev) {
      EXPECT_EQ(sha(read_all(dev)), want);
      bd_close(dev);
    }
    EXPECT_NE(dev, nullptr) << errp_str(&err);
  }
  // Written through a bare project name: the cache beside the project, not
  // at the root.
  ASSERT_EQ(chdir((dir.path + "/caches").c_str()), 0);
  dev = open("rel.zqi", OS_FILE_RDWR | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 0), 4096);
  bd_close(dev);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(access("/c.cache", F_OK), -1);
  EXPECT_EQ(run_python("import struct; print(struct.unpack_from('<Q', open('" + dir.path +
                       "/caches/c.cache','rb').read(), 24)[0] > 0)"),
            "True\n");
}

TEST_F(ZqiTest, MapEntriesOutsideTheDataAreRefused) {
  const std::string cache = dir.path + "/e.cache";
  const std::string size = std::to_string(kRaw);
  // Header, 10 entries (data from 104), one block of copies: 104 + 1 MiB.
  const struct {
    int64_t entry;
    bool ok;
  } cases[] = {{104, true}, {0, true}, {8, false}, {24, false}, {103, false}, {105, false},
               {1048680, false}, {int64_t{1} << 40, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    run_python("import struct; m=[0]*10; m[4]=" + std::to_string(c.entry) + " & (2**64-1); open('" + cache +
               "','wb').write(b'ZQI1'+struct.pack('<HHIIQ',1,0,512,1048576," + size +
               ")+struct.pack('<10Q',*m)+b'\\x5a'*1048576)");
    const std::string before = run_shell("sha256sum '" + cache + "'");
    const std::string e = open_error(raw + "?wcache=" + cache, OS_FILE_RDWR | BD_OPEN_PROBE);
    if (c.ok) {
      EXPECT_EQ(e, "(opened)");
    } else {
      EXPECT_NE(e.find("invalid map entry 4="), std::string::npos) << e;
      EXPECT_EQ(run_shell("sha256sum '" + cache + "'"), before);
    }
  }
}

TEST_F(ZqiTest, CipheredDeviceIsDecipheredOnce) {
  const std::string plain = dir.path + "/direct.bin";
  bd_dev* direct = open(raw + "?alg=aes&key=" + kKey);
  ASSERT_NE(direct, nullptr) << errp_str(&err);
  const std::string want = read_all(direct);
  bd_close(direct);
  bd_dev* dev = open_rw(raw + "?alg=aes&key=" + kKey + "&wcache=memory");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_TRUE(read_all(dev) == want);
  // A write and its read-back through the same cipher give the plain bytes.
  std::vector<uint8_t> buf(4096, 0x11), back(4096);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 8192), 4096);
  std::vector<uint8_t> again(4096, 0x11);
  ASSERT_EQ(bd_pread(dev, back.data(), back.size(), 8192), 4096);
  EXPECT_EQ(back, again);
  bd_close(dev);
  EXPECT_TRUE(raw_unchanged());
}

TEST_F(ZqiTest, ProjectOfACipheredViewAsksForTheKeyAgain) {
  const std::string cache = dir.path + "/e.cache", proj = dir.path + "/e.zqi";
  bd_dev* dev = open_rw(raw + "?alg=aes&key=" + kKey + "&wcache=" + cache);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(4096, 0x3c);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 8192), 4096);
  const std::string want = read_all(dev);
  bd_close(dev);
  // Without the key the view would be another one: refused, naming what is
  // missing and never the key.
  const std::string e = open_error(proj, OS_FILE_RDONLY | BD_OPEN_PROBE);
  EXPECT_NE(e.find("alg=aes"), std::string::npos) << e;
  EXPECT_NE(e.find("key="), std::string::npos) << e;
  EXPECT_EQ(e.find(kKey), std::string::npos) << e;
  // With it, the same view: the written block and the deciphered rest.
  dev = open(proj + "?alg=aes&key=" + kKey, OS_FILE_RDONLY | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_TRUE(read_all(dev) == want);
  bd_close(dev);
  // A project written before the cipher was recorded opens as it did.
  run_shell("printf '[base]\\ntype=cache_wfile\\n[cache_wfile]\\nraw_file=raw.img\\ncache_file=e.cache\\n' > '" +
            dir.path + "/old.zqi'");
  dev = open(dir.path + "/old.zqi", OS_FILE_RDONLY | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  bd_close(dev);
  EXPECT_TRUE(raw_unchanged());
}

TEST_F(ZqiTest, MemoryCacheCreatesNoFileAndForgets) {
  bd_dev* dev = open_rw(raw + "?wcache=memory");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(1024, 0x77);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 0), 1024);
  EXPECT_EQ(sha(read_all(dev)), expected_sha(0, 1024, 0x77));
  // Unaligned requests are refused.
  EXPECT_EQ(bd_pwrite(dev, buf.data(), 100, 0), -1);
  EXPECT_EQ(bd_get_last_errno(dev), VERR_INVALID_PARAMETER);
  EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 100), -1);
  // 4096 bytes 1 KiB before the end: 1024.
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(bd_pread(dev, big.data(), big.size(), kRaw - 1024), 1024);
  bd_close(dev);
  EXPECT_EQ(run_shell("ls '" + dir.path + "' | grep -c -e cache -e zqi || true"), "0\n");
  dev = open_rw(raw + "?wcache=memory");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(sha(read_all(dev)), run_shell("sha256sum '" + raw + "' | cut -d' ' -f1"));
  bd_close(dev);
}

TEST_F(ZqiTest, ReadsFillTheCacheUpToTheLimit) {
  const std::string cache = dir.path + "/r.cache";
  bd_dev* dev = open(raw + "?wcache=" + cache + "&wcache_read=1&wcache_max_size=1M", OS_FILE_RDWR | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(768 << 10);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), i * (768 << 10)), 768 << 10);
  bd_close(dev);
  // Two pieces were copied (the second crossed the limit): blocks 0 and 1.
  EXPECT_EQ(run_python("import struct; d=open('" + cache + "','rb').read(); print(struct.unpack_from('<3Q', d, 24))"),
            "(104, 1048680, 0)\n");
}

TEST_F(ZqiTest, DefaultNameInZqCacheIgnoresTheKeysTheCopyAdds) {
  const std::string cdir = dir.path + "/caches/new";
  setenv("ZQ_CACHE", cdir.c_str(), 1);
  bd_dev* dev = open_rw(raw + "?wcache=&fsize=10485760&sector_size=512&acquiry_soft_ver=zqdd%201.7");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(512, 0x42);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 512), 512);
  bd_close(dev);
  const std::string stem = run_python("import zlib; print('%x' % zlib.crc32(b'" + raw + "?wcache='))");
  const std::string name = stem.substr(0, stem.size() - 1);
  EXPECT_EQ(run_shell("ls '" + cdir + "'"), name + ".cache\n" + name + ".zqi\n");
  // A later read of the same device finds its own writes.
  dev = open(raw + "?wcache=", OS_FILE_RDONLY | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> back(512);
  ASSERT_EQ(bd_pread(dev, back.data(), back.size(), 512), 512);
  EXPECT_EQ(back, buf);
  bd_close(dev);
}

TEST_F(ZqiTest, BigEndianCacheReadsLikeLittleEndian) {
  // Written by python: one block (block 1) holding 0xee bytes, both orders.
  for (const char* order : {">", "<"}) {
    SCOPED_TRACE(order);
    const std::string cache = dir.path + "/be.cache";
    const std::string magic = std::string(order) == ">" ? "ZQI0" : "ZQI1";
    run_python("import struct; f=open('" + cache + "','wb'); f.write(b'" + magic + "'+struct.pack('" + order +
               "HHIIQ',1,0,512,1048576," + std::to_string(kRaw) + ")); m=[0]*10; m[1]=104; f.write(struct.pack('" +
               order + "10Q',*m)); f.write(b'\\xee'*1048576)");
    bd_dev* dev = open(raw + "?wcache=" + cache, OS_FILE_RDONLY | BD_OPEN_PROBE);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_EQ(sha(read_all(dev)), expected_sha(1 << 20, 1 << 20, 0xee));
    // A write through a read-write open keeps the file's order.
    bd_close(dev);
    dev = open_rw(raw + "?wcache=" + cache);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> buf(512, 1);
    ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 5 << 20), 512);
    bd_close(dev);
    EXPECT_EQ(run_python("import struct; d=open('" + cache + "','rb').read(); print(struct.unpack_from('" + order +
                         "10Q', d, 24)[5])"),
              "1048680\n");
  }
}

TEST_F(ZqiTest, BadCacheHeadersAreRefused) {
  struct head_case {
    std::string head;  // python expression of the 24 header bytes
    std::string error;
  };
  const std::string size = std::to_string(kRaw);
  const std::vector<head_case> cases = {
      {"b'ZQI1'+struct.pack('<HHIIQ',1,0,0,1048576," + size + ")", "invalid head"},
      {"b'ZQI1'+struct.pack('<HHIIQ',1,0,512,0," + size + ")", "invalid head"},
      {"b'ZQI1'+struct.pack('<HHIIQ',1,0,512,1000," + size + ")", "invalid head"},
      {"b'ZQI2'+struct.pack('<HHIIQ',1,0,512,1048576," + size + ")", "invalid magic"},
      {"b'ZQI1'+struct.pack('<HHIIQ',1,0,512,1048576,4096)", "mismatch file_size"},
      {"b'ZQI1'+struct.pack('<HHII',1,0,512,1048576)", "invalid head"},
      {"b'ZQI1'+struct.pack('<HHIIQ',1,0,512,1048576," + size + ")+b'\\0'*16", "invalid head_2"},
  };
  const std::string cache = dir.path + "/bad.cache";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    run_python("import struct; open('" + cache + "','wb').write(" + c.head + ")");
    const std::string e = open_error(raw + "?wcache=" + cache, OS_FILE_RDWR | BD_OPEN_PROBE);
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  EXPECT_TRUE(raw_unchanged());
}

TEST_F(ZqiTest, ProjectOfAnotherTypeIsRefused) {
  const std::string proj = dir.path + "/p.zqi";
  run_shell("printf '[base]\\ntype=other\\n' > '" + proj + "'");
  EXPECT_EQ(open_error(proj, OS_FILE_RDONLY | BD_OPEN_PROBE), "Unsupported type=[other]");
  // A relative raw_file lies beside the project.
  run_shell("printf '[base]\\ntype=cache_wfile\\n[cache_wfile]\\nraw_file=raw.img\\ncache_file=memory\\n' > '" +
            proj + "'");
  bd_dev* dev = open(proj, OS_FILE_RDONLY | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_size(dev), kRaw);
  bd_close(dev);
}

// A copy that will not complete tells the device so (BLOCK_ABANDON): what
// its open made goes while it holds no block; anything else stays.
TEST_F(ZqiTest, AbandonRemovesOnlyWhatTheOpenMadeWhileItHoldsNoBlock) {
  const std::string cache = dir.path + "/c.cache", proj = dir.path + "/c.zqi";
  auto exists = [](const std::string& p) { return access(p.c_str(), F_OK) == 0; };
  auto abandon = [&](bd_dev* dev) {
    EXPECT_EQ(bd_ioctl(dev, BLOCK_ABANDON, nullptr, 0), 0) << bd_get_last_error(dev);
    bd_close(dev);
  };
  std::vector<uint8_t> buf(512, 0x33);

  // Made and never written: both go.
  bd_dev* dev = open_rw(raw + "?wcache=" + cache);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  ASSERT_TRUE(exists(cache) && exists(proj));
  abandon(dev);
  EXPECT_FALSE(exists(cache));
  EXPECT_FALSE(exists(proj));

  // Made and written: both stay, with the block.
  dev = open_rw(raw + "?wcache=" + cache);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 4096), 512);
  abandon(dev);
  ASSERT_TRUE(exists(cache) && exists(proj));
  const std::string kept = run_shell("sha256sum '" + cache + "'");

  // Found there (written before): it stays, though this open wrote nothing.
  dev = open_rw(raw + "?wcache=" + cache);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  abandon(dev);
  EXPECT_EQ(run_shell("sha256sum '" + cache + "'"), kept);
  EXPECT_TRUE(exists(proj));

  // A new cache beside a project that was there: the cache goes, the
  // project stays.
  const std::string cache2 = dir.path + "/d.cache", proj2 = dir.path + "/d.zqi";
  run_shell("printf '[base]\\ntype=cache_wfile\\n' > '" + proj2 + "'; chmod 600 '" + proj2 + "'");
  dev = open_rw(raw + "?wcache=" + cache2);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  abandon(dev);
  EXPECT_FALSE(exists(cache2));
  EXPECT_TRUE(exists(proj2));

  // A file put in the cache's place since the open is not the one it made.
  dev = open_rw(raw + "?wcache=" + cache2);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  run_shell("mv '" + cache2 + "' '" + cache2 + ".moved'; echo other > '" + cache2 + "'");
  abandon(dev);
  EXPECT_EQ(run_shell("cat '" + cache2 + "'"), "other\n");
  EXPECT_TRUE(exists(cache2 + ".moved"));

  // A copy that completes sends nothing: a cache made and never written
  // stays, as the view it names.
  const std::string cache3 = dir.path + "/e.cache";
  dev = open_rw(raw + "?wcache=" + cache3);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  bd_close(dev);
  EXPECT_TRUE(exists(cache3) && exists(dir.path + "/e.zqi"));
  EXPECT_TRUE(raw_unchanged());
}

// Caches over caches' views, each written through by one block: the
// deepest chain the limit allows reads every level's block; one cache more,
// and a project naming itself as its raw device, are refused at the open
// with the limit named, and nothing is made for them.
TEST_F(ZqiTest, ChainsOfCachesStopAtTheLimit) {
  std::string name = raw;
  std::vector<int64_t> offs;
  for (int i = 0; i < FCACHE_CHAIN_MAX; ++i) {
    const std::string cache = dir.path + "/c" + std::to_string(i) + ".cache";
    bd_dev* dev = open_rw(name + "?wcache=" + cache);
    ASSERT_NE(dev, nullptr) << i << ": " << errp_str(&err);
    std::vector<uint8_t> buf(4096, static_cast<uint8_t>(0x10 + i));
    offs.push_back(int64_t{i} * (1 << 20) + 4096 * i);
    ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), offs.back()), 4096);
    bd_close(dev);
    name = dir.path + "/c" + std::to_string(i) + ".zqi";
  }
  bd_dev* dev = open(name, OS_FILE_RDONLY | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::string want = run_shell("cat '" + raw + "'");
  for (size_t i = 0; i < offs.size(); ++i)
    want.replace(static_cast<size_t>(offs[i]), 4096, std::string(4096, static_cast<char>(0x10 + i)));
  EXPECT_TRUE(read_all(dev) == want);
  bd_close(dev);
  const std::string limit = "more than " + std::to_string(FCACHE_CHAIN_MAX) + " write caches lie one over";
  for (const std::string& deeper :
       {name + "?wcache=" + dir.path + "/deeper.cache", name + "?wcache=memory"}) {
    const std::string e = open_error(deeper, OS_FILE_RDWR | BD_OPEN_PROBE);
    EXPECT_NE(e.find(limit), std::string::npos) << e;
  }
  EXPECT_EQ(run_shell("ls '" + dir.path + "' | grep -c deeper || true"), "0\n");
  run_shell(
      "printf '[base]\\ntype=cache_wfile\\n[cache_wfile]\\nraw_file=self.zqi\\ncache_file=memory\\n' > '" +
      dir.path + "/self.zqi'");
  const std::string e = open_error(dir.path + "/self.zqi", OS_FILE_RDONLY | BD_OPEN_PROBE);
  EXPECT_NE(e.find(limit), std::string::npos) << e;
  EXPECT_TRUE(raw_unchanged());
}

TEST_F(ZqiTest, ProbeTakesWcacheAndZqiNamesOnly) {
  EXPECT_EQ(bd_get_drv_type((raw + "?wcache=").c_str()), 7);
  EXPECT_EQ(bd_get_drv_type((dir.path + "/X.ZQI").c_str()), 7);
  EXPECT_NE(bd_get_drv_type("http://example.invalid/x.zqi"), 7);
}

}  // namespace
