#include "libzqsd/libzqsd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/standin_proc.h"
#include "support/test_util.h"

namespace {

// The probe login (command 1: user ":" and an empty password) and a plain
// server's refusal, written by hand from the frame and entry layout.
const char kProbe[] =
    "5a510101" "02000028"
    "8400000e" "0004" "75736572" "0000" "3a00" "0000"
    "84000011" "0006" "706173737764" "0000" "0000" "00" "000000";
const std::string kProbeReply = std::string(
    "5a510101" "0200003c"
    "86000010" "0005" "6572726e6f" "00" "00000001"
    "84000027" "0009" "6572726e6f5f737472" "00") + hex(std::string("Wrong user or password\0\0", 24));

// A session record over a connection of the test's choice.
struct session {
  zqsd_cli cli{};
  errp_rec err{};
  explicit session(const std::string& url, int timeout_ms = 5000) {
    cli.errp = &err;
    cli.nc.timeout = timeout_ms;
    errp_rec e{};
    EXPECT_EQ(net_open3(&cli.nc, url.c_str(), nullptr, &e), 0) << errp_str(&e);
  }
  ~session() {
    if (zqsd_cli_connected(&cli)) net_close(&cli.nc);
    blob_buf_free(&cli.req);
    os_free(cli.reply);
  }
  void build_probe() {
    ASSERT_EQ(blob_buf_init(&cli.req, BLOB_MSG_ID), 0);
    blobmsg_add_string(&cli.req, "user", ":");
    blobmsg_add_string(&cli.req, "passwd", "");
  }
  int send(int cmd) {
    return zqsd_send_request(&cli, cmd, blob_buf_msg(&cli.req), static_cast<int>(blob_buf_msg_len(&cli.req)));
  }
  // What the memory loopback holds: the frames sent so far.
  std::string sent() {
    std::string out(1 << 16, '\0');
    const long n = net_read(&cli.nc, out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return hex(out);
  }
  // Puts bytes where the next receive reads them (memory loopback).
  void reply(const std::string& hexbytes) {
    const std::string b = unhex(hexbytes);
    ASSERT_EQ(net_write(&cli.nc, b.data(), b.size()), static_cast<long>(b.size()));
  }
};

TEST(zqsd_frame, SendWritesTheHandWrittenFrame) {
  session s("net://mem");
  s.build_probe();
  ASSERT_EQ(s.send(1), ZQSD_OK);
  EXPECT_EQ(s.sent(), kProbe);
  EXPECT_EQ(s.cli.send_count, 1u);
  EXPECT_EQ(s.cli.last_cmd, 1);
}

TEST(zqsd_frame, RequestShorterThanItsHeadIsNotSent) {
  session s("net://mem");
  const unsigned char three[3] = {2, 0, 0};
  EXPECT_EQ(zqsd_send_request(&s.cli, 4, three, 3), ZQSD_OK);
  EXPECT_EQ(s.sent(), "");
}

struct recv_case {
  const char* what;
  const char* bytes;  // hex of what the server sends
  int status;
  uint32_t len;       // on status 0
  uint8_t proto;      // the session's protocol byte afterwards
};

TEST(zqsd_frame, ReceiveChecksTheReplyHead) {
  const recv_case cases[] = {
      {"8-byte message, protocol 2", "5a510204" "02000008" "01020304", ZQSD_OK, 8, 2},
      {"unpadded length read to its padding", "5a510104" "02000009" "0102030405000000", ZQSD_OK, 12, 1},
      {"only the first magic byte", "5a000104" "02000008" "01020304", ZQSD_DATA_ERROR, 0, 0},
      {"only the second magic byte", "00510104" "02000008" "01020304", ZQSD_DATA_ERROR, 0, 0},
      {"reply to another command", "5a510103" "02000008" "01020304", ZQSD_DATA_ERROR, 0, 1},
      {"head length below 4", "5a510104" "02000002" "01020304", ZQSD_DATA_LEN_ERROR, 0, 1},
      {"head length 0", "5a510104" "00000000", ZQSD_DATA_LEN_ERROR, 0, 1},
      {"short body", "5a510104" "02000010" "01020304", ZQSD_DATA_LEN_ERROR, 0, 1},
      {"short head", "5a5101", ZQSD_DATA_LEN_ERROR, 0, 0},
      {"nothing (time-out)", "", ZQSD_TIMEOUT, 0, 0},
  };
  for (const auto& c : cases) {
    session s("net://mem");
    ASSERT_EQ(blob_buf_init(&s.cli.req, BLOB_MSG_ID), 0);
    ASSERT_EQ(s.send(4), ZQSD_OK);
    s.sent();
    if (*c.bytes) s.reply(c.bytes);
    uint32_t len = 0;
    EXPECT_EQ(zqsd_recv_request_len(&s.cli, &len), c.status) << c.what;
    EXPECT_EQ(s.cli.srv_proto, c.proto) << c.what;
    if (c.status == ZQSD_OK) {
      EXPECT_EQ(len, c.len) << c.what;
      EXPECT_EQ(hex(s.cli.reply, len), std::string(c.bytes).substr(8)) << c.what;
    }
  }
}

TEST(zqsd_frame, FailedExchangeClosesTheConnection) {
  session s("net://mem");
  ASSERT_EQ(blob_buf_init(&s.cli.req, BLOB_MSG_ID), 0);
  ASSERT_EQ(s.send(4), ZQSD_OK);
  s.sent();
  s.reply("5a000104" "02000008" "01020304");
  uint32_t len = 0;
  EXPECT_EQ(client_recv_response(&s.cli, &len), ZQSD_DATA_ERROR);
  EXPECT_FALSE(zqsd_cli_connected(&s.cli));
  EXPECT_EQ(s.send(4), ZQSD_NET_ERROR);
  EXPECT_EQ(client_recv_response(&s.cli, &len), ZQSD_NET_ERROR);
}

TEST(zqsd_frame, TestStateAndFixFailedFlags) {
  session s("net://mem");
  ASSERT_EQ(blob_buf_init(&s.cli.req, BLOB_MSG_ID), 0);
  zqsd_cli_set_test_state(&s.cli, 2);
  EXPECT_EQ(s.send(4), ZQSD_OK);
  EXPECT_EQ(s.sent(), "");
  EXPECT_EQ(s.cli.send_count, 1u);
  uint32_t len = 0;
  EXPECT_EQ(zqsd_recv_request_len(&s.cli, &len), ZQSD_NET_ERROR);
  zqsd_cli_set_test_state(&s.cli, 0);
  s.cli.fix_failed = 1;
  EXPECT_EQ(s.send(4), ZQSD_TIMEOUT);
  EXPECT_EQ(client_recv_response(&s.cli, &len), ZQSD_TIMEOUT);
  EXPECT_EQ(s.cli.send_count, 1u);
}

// Replies as entries (no head word), for the parse checks.
std::string reply_msg(const std::string& entries_hex) {
  char head[32];
  snprintf(head, sizeof head, "02%06zx", 4 + entries_hex.size() / 2);
  return head + entries_hex;
}

const char kErrno0[] = "86000010" "0005" "6572726e6f" "00" "00000000";
const char kErrno5[] = "86000010" "0005" "6572726e6f" "00" "00000005";
const char kEmptyText[] = "84000011" "0009" "6572726e6f5f737472" "00" "00" "000000";
const char kFd[] = "85000014" "0002" "6664" "00000000" "0000000100000003";

TEST(zqsd_frame, ReplyParseStatuses) {
  const blobmsg_policy pol[] = {
      {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}};
  // "bad\x1b[31m\xc2\x9b\nX\xc3\xa9" as the server's text: the escape, the
  // C1 control U+009B (a CSI on many terminals) and the line break go; the
  // other UTF-8 character stays.
  const std::string evil = hex(std::string("bad\x1b[31m\xc2\x9b\nX\xc3\xa9\0", 15));
  const std::string evil_entry = "8400001f" "0009" "6572726e6f5f737472" "00" + evil + "00";
  struct c {
    const char* what;
    std::string entries;
    int status;
  } cases[] = {
      {"all slots", std::string(kErrno0) + kEmptyText + kFd, ZQSD_OK},
      {"missing result slot", std::string(kErrno0) + kEmptyText, ZQSD_DATA_ERROR},
      {"missing errno", std::string(kEmptyText) + kFd, ZQSD_DATA_ERROR},
      {"missing errno_str", std::string(kErrno0) + kFd, ZQSD_DATA_ERROR},
      {"server error without result", std::string(kErrno5) + evil_entry, ZQSD_SRV_ERROR},
      // An entry that breaks the codec's rules is a malformed reply, even
      // when a valid entry filled its slot first.
      {"int64 of 5 bytes", std::string(kErrno0) + kEmptyText + "85000011" "0002" "6664" "00000000" "0000000001"
       "000000", ZQSD_DATA_LEN_ERROR},
      {"malformed duplicate", std::string(kErrno0) + kEmptyText + kFd + "85000011" "0002" "6664" "00000000"
       "0000000001" "000000", ZQSD_DATA_LEN_ERROR},
      {"errno_str without its NUL", std::string(kErrno0) + "84000011" "0009" "6572726e6f5f737472" "00" "41000000" + kFd,
       ZQSD_DATA_LEN_ERROR},
  };
  for (const auto& k : cases) {
    session s("net://mem");
    const std::string m = unhex(reply_msg(k.entries));
    s.cli.reply = static_cast<unsigned char*>(os_malloc(m.size()));
    std::memcpy(s.cli.reply, m.data(), m.size());
    blob_attr* tb[3];
    EXPECT_EQ(zqsd_reply_parse(&s.cli, static_cast<uint32_t>(m.size()), pol, 3, tb), k.status) << k.what;
    if (k.status == ZQSD_OK) {
      EXPECT_EQ(blobmsg_get_u64(tb[2]), 0x100000003ull);
    }
    if (k.status == ZQSD_SRV_ERROR) {
      EXPECT_EQ(s.cli.last_errno, 5);
      EXPECT_STREQ(s.cli.last_error, "bad[31mX\xc3\xa9");
      zqsd_cli_set_last_error(&s.cli, ZQSD_SRV_ERROR);
      EXPECT_EQ(s.err.verrno, 5);
      EXPECT_STREQ(errp_str(&s.err), "bad[31mX\xc3\xa9");
    }
  }
}

// The whole exchange of a command over the memory loopback: the reply is
// put in place first, the request goes behind it.
std::string frame_of(int cmd, blob_buf* msg) {
  return std::string("ZQ\x01", 3) + static_cast<char>(cmd) +
         std::string(static_cast<const char*>(blob_buf_msg(msg)), blob_buf_msg_len(msg));
}

// The status record of command 28 in its long form, with the entry of
// one further slot malformed: the client must refuse it, not read it.
TEST(zqsd_frame, MalformedLongStatusEntryIsADataError) {
  for (const bool bad : {false, true}) {
    session s("net://mem");
    blob_buf b{};
    ASSERT_EQ(blob_buf_init(&b, BLOB_MSG_ID), 0);
    blobmsg_add_u32(&b, "errno", 0);
    blobmsg_add_string(&b, "errno_str", "");
    for (const char* n : {"type", "attrib_mode", "uid", "gid"}) blobmsg_add_u32(&b, n, 7);
    for (const char* n : {"len", "time_access", "time_write", "time_create"}) blobmsg_add_u64(&b, n, 9);
    for (const char* n : {"time_access_ns", "time_write_ns", "time_create_ns"}) blobmsg_add_u32(&b, n, 3);
    for (const char* n : {"st_dev", "st_rdev", "st_ino", "st_blksize", "st_blocks"}) blobmsg_add_u64(&b, n, 5);
    const unsigned char five[8] = {0, 0, 0, 0, 0, 0, 0, 4};
    blobmsg_add_field(&b, BLOBMSG_TYPE_INT64, "st_nlink", five, bad ? 5 : 8);
    s.reply(hex(frame_of(28, &b)));
    blob_buf_free(&b);
    zqsd_stat st{};
    st.len = -77;
    if (!bad) {
      ASSERT_EQ(zqsd_cli_stat2(&s.cli, "/f", &st), 0) << s.err.msg;
      EXPECT_EQ(st.st_nlink, 4u);
      EXPECT_EQ(st.time_write_ns, 3u);
      continue;
    }
    EXPECT_EQ(zqsd_cli_stat2(&s.cli, "/f", &st), -1);
    EXPECT_EQ(s.err.verrno, -466);
    EXPECT_STREQ(s.err.msg, "read data content error");
    EXPECT_EQ(st.len, -77);  // untouched
  }
}

// Replies larger than memory allows: no reply buffer, no resynchronisation.
size_t g_alloc_cap = 0;
void* capped_malloc(size_t n) { return n > g_alloc_cap ? nullptr : malloc(n); }
void* capped_realloc(void* p, size_t n) { return n > g_alloc_cap ? nullptr : realloc(p, n); }

TEST(zqsd_frame, MemoryErrorReturnsAtOnce) {
  session s("net://mem");
  ASSERT_EQ(blob_buf_init(&s.cli.req, BLOB_MSG_ID), 0);
  ASSERT_EQ(s.send(4), ZQSD_OK);
  s.sent();
  s.reply("5a510104" "02fffff0" "01020304");
  s.cli.fix_enable = 1;  // a resynchronisation would reconnect (and fail)
  const pl_malloc_hooks saved = pl_malloc_get();
  g_alloc_cap = 1 << 20;
  pl_malloc_init(capped_malloc, capped_realloc, saved.free);
  uint32_t len = 0;
  const int st = client_recv_response(&s.cli, &len);
  pl_malloc_init(saved.malloc, saved.realloc, saved.free);
  EXPECT_EQ(st, ZQSD_MEM_ERROR);
  EXPECT_EQ(s.cli.fix_failed, 0);
  EXPECT_EQ(s.cli.reply_cap, 0u);
  EXPECT_FALSE(zqsd_cli_connected(&s.cli));
}

TEST(zqsd_frame, StatusesIntoErrorRecords) {
  struct c {
    int status;
    int verrno;
    const char* text;
    const char* name;
  } cases[] = {
      {0, 0, "", "ok"},
      {2, -466, "read data content error", "net data error"},
      {3, -40, "read data timeout", "timeout error"},
      {5, -8, "memory allocation failed", "memory error"},
      {6, -1, "unkown error=6", "user stop error"},
      {7, -1, "unkown error=7", "unpack data error"},
      {8, -466, "read data content error", "data len error"},
      {9, -1, "unkown error=9", "unkown error"},
      {10, -37, nullptr, "unkown error"},
  };
  for (const auto& k : cases) {
    zqsd_cli cli{};
    errp_rec err{};
    cli.errp = &err;
    zqsd_cli_set_last_error(&cli, k.status);
    EXPECT_EQ(err.verrno, k.verrno) << k.status;
    EXPECT_STREQ(err.msg, k.text ? k.text : "") << k.status;
    EXPECT_STREQ(zqsd_status_name(k.status), k.name);
    EXPECT_STREQ(err.func, "zqsd_cli_set_last_error");
  }
  zqsd_cli cli{};
  errp_rec err{};
  cli.errp = &err;
  errno = 0;
  zqsd_cli_set_last_error(&cli, 1);
  EXPECT_EQ(err.verrno, -400);
  EXPECT_STREQ(err.msg, "read data net error");
  errno = ECONNRESET;
  zqsd_cli_set_last_error(&cli, 1);
  EXPECT_EQ(err.verrno, os_verr_get(ECONNRESET));
  EXPECT_STREQ(err.msg, strerror(ECONNRESET));
}

// Over TCP to the stand-in server.
struct standin_dir {
  temp_dir tmp{"zqsd_frame"};
  standin_dir() { std::filesystem::create_directory(root()); }
  std::string root() const { return tmp.path + "/root"; }
};

TEST(zqsd_frame, ProbeExchangeWithTheStandIn) {
  standin_dir d;
  standin_proc srv(d.root());
  ASSERT_GT(srv.port(), 0);
  session s("tcp://127.0.0.1:" + std::to_string(srv.port()));
  s.build_probe();
  ASSERT_EQ(s.send(1), ZQSD_OK);
  uint32_t len = 0;
  ASSERT_EQ(client_recv_response(&s.cli, &len), ZQSD_OK);
  EXPECT_EQ(s.cli.srv_proto, 1);
  EXPECT_EQ(hex(s.cli.reply, len), kProbeReply.substr(8));
  const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
  blob_attr* tb[2];
  EXPECT_EQ(zqsd_reply_parse(&s.cli, len, pol, 2, tb), ZQSD_SRV_ERROR);
  EXPECT_EQ(s.cli.last_errno, 1);
  EXPECT_STREQ(s.cli.last_error, "Wrong user or password");
  EXPECT_NE(srv.journal().find("\"cmd\": 1, \"proto\": 1"), std::string::npos) << srv.journal();
}

// The server answers late: the late reply must not become the answer to
// the next command.
TEST(zqsd_frame, LateReplyIsNotTakenByTheNextCommand) {
  standin_dir d;
  standin_proc srv(d.root(), {"--fault", "1:delay:1:seconds=4"});
  session s("tcp://127.0.0.1:" + std::to_string(srv.port()), 1000);
  s.build_probe();
  ASSERT_EQ(s.send(1), ZQSD_OK);
  uint32_t len = 0;
  EXPECT_EQ(client_recv_response(&s.cli, &len), ZQSD_TIMEOUT);
  zqsd_cli_set_last_error(&s.cli, ZQSD_TIMEOUT);
  EXPECT_EQ(s.err.verrno, -40);
  EXPECT_FALSE(zqsd_cli_connected(&s.cli));
  EXPECT_EQ(s.send(1), ZQSD_NET_ERROR);
}

struct fault_case {
  const char* fault;
  int status;
};

TEST(zqsd_frame, StandInFaults) {
  // A peer that closes the connection, before or within a reply, is a
  // network error (not a time-out or a length error).
  const fault_case cases[] = {
      {"1:magic", ZQSD_DATA_ERROR},       {"1:wrong_cmd", ZQSD_DATA_ERROR},
      {"1:bad_len:1:raw=3", ZQSD_DATA_LEN_ERROR}, {"1:short_body", ZQSD_NET_ERROR},
      {"1:close", ZQSD_NET_ERROR},
  };
  standin_dir d;
  for (const auto& c : cases) {
    standin_proc srv(d.root(), {"--fault", c.fault});
    session s("tcp://127.0.0.1:" + std::to_string(srv.port()));
    s.build_probe();
    ASSERT_EQ(s.send(1), ZQSD_OK);
    uint32_t len = 0;
    EXPECT_EQ(client_recv_response(&s.cli, &len), c.status) << c.fault;
    EXPECT_FALSE(zqsd_cli_connected(&s.cli)) << c.fault;
    if (c.status != ZQSD_NET_ERROR) continue;
    zqsd_cli_set_last_error(&s.cli, c.status);
    EXPECT_EQ(s.err.verrno, os_verr_get(ECONNRESET)) << c.fault;
    EXPECT_STREQ(s.err.msg, strerror(ECONNRESET)) << c.fault;
  }
}

}  // namespace
