// Reads whose reply data goes straight into the reader's buffer, and writes
// whose block goes out from the writer's: the replies a server may send
// (well-formed, reordered, oversized, cut short, malformed) each give what
// the copying path gives, the direct path is taken only where it may be,
// and nothing is written behind the reader's buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/libzqsd/sd_fixture.h"
#include "libpal/env/malloc.h"
#include "libzqsd/libzqsd.h"
#include "support/test_util.h"

namespace {

constexpr int kRead = 12;
constexpr int kWrite = 13;
constexpr size_t kGuard = 64;
constexpr uint32_t kReplyCap = 1 << 16;

// A session record over the memory loopback (what it sends lies behind
// the reply the test left there first) or over a socket pair whose other
// end the test writes the reply to and then shuts, so that a reply cut
// short ends where it was cut.
struct mem_session {
  zqsd_cli cli{};
  errp_rec err{};
  zqsd_cli_file f{};
  int peer = -1;
  explicit mem_session(const char* packer = "none", bool socket = false) {
    cli.errp = &err;
    if (socket) {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
      cli.nc.type = NET_SOCK_TYPE;
      cli.nc.object = os_socket_from_fd(fds[0]);
      cli.nc.timeout = 2000;
      peer = fds[1];
    } else {
      errp_rec e{};
      EXPECT_EQ(net_open3(&cli.nc, "net://mem", nullptr, &e), 0) << errp_str(&e);
    }
    strcpy(cli.pack.name, packer);
    EXPECT_EQ(zcomp_open_ex(&cli.pack), 0);
    // A reply buffer of the test's own, marked, so that a value that never
    // passed through it can be told from one that did.
    cli.reply = static_cast<unsigned char*>(os_malloc(kReplyCap));
    std::memset(cli.reply, 0xAA, kReplyCap);
    cli.reply_cap = kReplyCap;
    f.kind = ZQSD_KIND_FILE;
    f.cli = &cli;
    f.fd = 3;
  }
  ~mem_session() {
    if (zqsd_cli_connected(&cli)) net_close(&cli.nc);
    if (peer >= 0) close(peer);
    zcomp_close(&cli.pack);
    blob_buf_free(&cli.req);
    os_free(cli.reply);
  }
  void serve(const std::string& frame) {
    if (peer < 0) {
      ASSERT_EQ(net_write(&cli.nc, frame.data(), frame.size()), static_cast<long>(frame.size()));
      return;
    }
    ASSERT_EQ(write(peer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    shutdown(peer, SHUT_WR);
  }
  // Whether bytes passed through the reply buffer.
  bool in_reply(const std::string& bytes) const {
    const std::string r(reinterpret_cast<const char*>(cli.reply), cli.reply_cap);
    return r.find(bytes) != std::string::npos;
  }
};

// One reply entry.
struct entry {
  std::string name;
  int type;
  std::string value;
};

entry i32(const std::string& name, uint32_t v) {
  std::string s(4, '\0');
  blob_put_be32(s.data(), v);
  return {name, BLOBMSG_TYPE_INT32, s};
}
entry str(const std::string& name, const std::string& v) { return {name, BLOBMSG_TYPE_STRING, v + '\0'}; }
entry bin(const std::string& name, const std::string& v) { return {name, BLOBMSG_TYPE_BINARY, v}; }

// The message of the entries (head word first).
std::string message(const std::vector<entry>& entries) {
  blob_buf b{};
  EXPECT_EQ(blob_buf_init(&b, BLOB_MSG_ID), 0);
  for (const auto& e : entries)
    blobmsg_add_field(&b, e.type, e.name.c_str(), e.value.data(), static_cast<int>(e.value.size()));
  std::string msg(static_cast<const char*>(blob_buf_msg(&b)), blob_buf_msg_len(&b));
  blob_buf_free(&b);
  return msg;
}

std::string frame(int cmd, const std::string& msg) {
  return std::string("ZQ\x01", 3) + static_cast<char>(cmd) + msg;
}

std::vector<entry> read_reply(const std::string& data, uint32_t len) {
  return {i32("errno", 0), str("errno_str", ""), i32("len", len), i32("flags", 0), bin("data", data)};
}

enum class how { plain, packed };

struct read_case {
  const char* what;
  how mode;
  const char* packer;
  int len;   // asked for
  int cap;   // the reader's buffer
  std::function<std::string(const std::string& data)> reply;
  int result;          // the call's
  bool want_data;      // the buffer holds the data
  bool direct;         // the data's end never passed through the reply buffer
};

TEST(ZqsdDirect, ReadRepliesOfEveryShape) {
  const std::string data = random_bytes(3001);
  const std::string other = random_bytes(3001);
  const auto n = static_cast<uint32_t>(data.size());
  const int len = static_cast<int>(n);
  const read_case cases[] = {
      {"data last and fitting", how::plain, "none", len, len,
       [&](const std::string& d) { return frame(kRead, message(read_reply(d, n))); }, len, true, true},
      {"data fitting a larger buffer", how::plain, "none", len + 100, len + 100,
       [&](const std::string& d) { return frame(kRead, message(read_reply(d, n))); }, len, true, true},
      {"data not last", how::plain, "none", len, len,
       [&](const std::string& d) {
         return frame(kRead, message({i32("errno", 0), str("errno_str", ""), i32("len", n), bin("data", d),
                                      i32("flags", 0)}));
       },
       len, true, false},
      {"a second data entry last: the first is the reply's", how::plain, "none", len, len,
       [&](const std::string& d) {
         auto e = read_reply(d, n);
         e.push_back(bin("data", other));
         return frame(kRead, message(e));
       },
       len, true, false},
      {"entries in front longer than the first part", how::plain, "none", len, len,
       [&](const std::string& d) {
         return frame(kRead, message({i32("errno", 0), str("errno_str", std::string(600, 'x')), i32("len", n),
                                      i32("flags", 0), bin("data", d)}));
       },
       len, true, false},
      {"value larger than the buffer", how::plain, "none", len - 1, len - 1,
       [&](const std::string& d) { return frame(kRead, message(read_reply(d, n - 1))); }, -1, false, false},
      {"reply len beyond the asked", how::plain, "none", len, len,
       [&](const std::string& d) { return frame(kRead, message(read_reply(d, n + 1))); }, -1, false, true},
      {"reply len short of the data", how::plain, "none", len, len,
       [&](const std::string& d) { return frame(kRead, message(read_reply(d, n - 1))); }, -1, false, true},
      {"frame cut in the data", how::plain, "none", len, len,
       [&](const std::string& d) {
         const std::string f = frame(kRead, message(read_reply(d, n)));
         return f.substr(0, f.size() - 1000);
       },
       -1, false, true},
      {"frame cut in the padding", how::plain, "none", len, len,
       [&](const std::string& d) {
         const std::string f = frame(kRead, message(read_reply(d, n)));
         return f.substr(0, f.size() - 1);
       },
       -1, false, true},
      {"malformed entry in front", how::plain, "none", len, len,
       [&](const std::string& d) {
         std::string m = message(read_reply(d, n));
         // The len entry (third) claims a 3-byte value: still walkable,
         // not a valid 32-bit entry.
         const size_t at = 4 + 16 + 20;
         blob_put_be32(m.data() + at, (blob_get_be32(m.data() + at) & ~BLOB_ATTR_LEN_MASK) | 15);
         return frame(kRead, m);
       },
       -1, false, false},
      {"message head longer than the data entry", how::plain, "none", len, len,
       [&](const std::string& d) {
         std::string m = message(read_reply(d, n)) + std::string(8, '\0');
         blob_put_be32(m.data(), blob_get_be32(m.data()) + 8);
         return frame(kRead, m);
       },
       len, true, false},
      {"the lz4 packer unpacks through the reply", how::plain, "lz4", len, len,
       [&](const std::string& d) {
         zcomp z{};
         strcpy(z.name, "lz4");
         EXPECT_EQ(zcomp_open_ex(&z), 0);
         std::string p(zcomp_bound(n), '\0');
         p.resize(static_cast<size_t>(zcomp_pack(&z, d.data(), len, p.data(), static_cast<int>(p.size()))));
         zcomp_close(&z);
         return frame(kRead, message(read_reply(p, n)));
       },
       len, true, false},
      {"packed read", how::packed, "lz4", len, len,
       [&](const std::string& d) { return frame(kRead, message(read_reply(d, n))); }, len, true, true},
      {"packed read beyond twice the asked", how::packed, "lz4", len / 2 - 1, len,
       [&](const std::string& d) { return frame(kRead, message(read_reply(d, n / 2 - 1))); }, -1, false, false},
      {"packed read beyond the buffer", how::packed, "lz4", len, len - 1,
       [&](const std::string& d) { return frame(kRead, message(read_reply(d, n))); }, -1, false, false},
  };
  for (const auto& c : cases) {
    mem_session s(c.packer, true);
    s.serve(c.reply(data));
    std::string buf(static_cast<size_t>(c.cap) + kGuard, '\x5a');
    int plen = -1;
    const int r = c.mode == how::packed ? zqsd_cli_read_packed(&s.f, buf.data(), c.cap, c.len, -1, &plen)
                                        : zqsd_cli_read(&s.f, buf.data(), c.len);
    EXPECT_EQ(r, c.result) << c.what << ": " << s.err.msg;
    if (c.want_data) {
      EXPECT_TRUE(buf.compare(0, data.size(), data) == 0) << c.what;
    }
    if (c.mode == how::packed && r >= 0) {
      EXPECT_EQ(plen, len) << c.what;
    }
    EXPECT_EQ(buf.substr(static_cast<size_t>(c.cap)), std::string(kGuard, '\x5a')) << c.what;
    EXPECT_EQ(!s.in_reply(data.substr(data.size() - 64)), c.direct) << c.what;
    // The target belonged to the one exchange.
    EXPECT_EQ(s.cli.rx.buf, nullptr) << c.what;
    EXPECT_EQ(s.cli.rx.value, nullptr) << c.what;
  }
}

// The statuses of the direct path are those of the copying one: the same
// reply read into a buffer too small for a target and into one that takes
// it gives the same error record.
TEST(ZqsdDirect, FailuresKeepTheirStatuses) {
  const std::string data = random_bytes(2000);
  const auto n = static_cast<uint32_t>(data.size());
  const std::string whole = frame(kRead, message(read_reply(data, n)));
  const std::vector<std::string> replies = {
      whole.substr(0, whole.size() - 500),
      frame(kRead, message(read_reply(data, n + 1))),
      frame(kRead, message({i32("errno", static_cast<uint32_t>(-2)), str("errno_str", "gone\x1b[0m"), i32("len", n),
                            i32("flags", 0), bin("data", data)})),
      frame(kRead, message({i32("errno", 0), str("errno_str", ""), i32("len", n), bin("data", data)})),
  };
  for (const auto& reply : replies) {
    mem_session copied("lz4", true), direct("none", true);
    copied.serve(reply);
    direct.serve(reply);
    std::string a(n, '\0'), b(n, '\0');
    const int ra = zqsd_cli_read(&copied.f, a.data(), static_cast<int>(n));
    const int rb = zqsd_cli_read(&direct.f, b.data(), static_cast<int>(n));
    EXPECT_EQ(ra, -1);
    EXPECT_EQ(rb, -1);
    EXPECT_EQ(copied.err.verrno, direct.err.verrno) << direct.err.msg;
    EXPECT_STREQ(copied.err.msg, direct.err.msg);
  }
}

// A write's block goes out behind the request's entries as one message
// that the codec reads back whole: the entries, the block and its padding.
TEST(ZqsdDirect, WriteSendsTheBlockFromTheCallersBuffer) {
  for (const size_t size : {0, 1, 3, 4, 1000, 70001}) {
    mem_session s;
    const std::string block = random_bytes(size);
    // The write's reply, then the request goes in behind it.
    s.serve(frame(kWrite, message({i32("errno", 0), str("errno_str", ""), i32("len", static_cast<uint32_t>(size))})));
    EXPECT_EQ(zqsd_cli_write(&s.f, block.data(), static_cast<int>(size)), static_cast<int>(size)) << s.err.msg;
    EXPECT_EQ(s.cli.tx.block, nullptr);
    std::string sent(1 << 17, '\0');
    const long got = net_read(&s.cli.nc, sent.data(), sent.size());
    ASSERT_GT(got, 8) << size;
    sent.resize(static_cast<size_t>(got));
    EXPECT_EQ(sent.substr(0, 4), std::string("ZQ\x01", 3) + static_cast<char>(kWrite));
    const std::string msg = sent.substr(4);
    ASSERT_EQ(msg.size() % 4, 0u);
    ASSERT_EQ(blob_get_be32(msg.data()) & BLOB_ATTR_LEN_MASK, msg.size()) << size;
    const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr* tb[3];
    ASSERT_EQ(blobmsg_parse_all(pol, 3, tb, msg.data() + 4, static_cast<int64_t>(msg.size() - 4)), 0) << size;
    EXPECT_EQ(blobmsg_get_u64(tb[0]), 3u);
    EXPECT_EQ(blobmsg_get_u32(tb[1]), size);
    ASSERT_EQ(blobmsg_data_len(tb[2]), size);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(blobmsg_data(tb[2])), size) == block) << size;
    // The padding is zeros, as the builder would have left it.
    const size_t end = static_cast<size_t>(blobmsg_data(tb[2]) - reinterpret_cast<const unsigned char*>(msg.data())) + size;
    EXPECT_EQ(msg.substr(end), std::string(msg.size() - end, '\0')) << size;
  }
}

}  // namespace
