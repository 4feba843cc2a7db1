/*
 * Tests a binary log library at three layers. First, records are packed and then read both by the
 * shared Python reference decoder and by the library's own schema-based decoders; each is fed
 * truncated input. Second, records are wrapped into network packets, optionally scrambled with a
 * settable key, and the header and version checks are exercised. Third, in-process readers attach,
 * filter, pause and overflow, and output sinks are picked by flag bits. The tests share global
 * state: g_app, the scramble flag and key, and the attached readers. Each test that turns
 * scrambling on or changes the key restores it before leaving.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_reader.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "liblog/log2.h"
#include "libpal/app_info.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/rbuf.h"
#include "support/test_util.h"

namespace {

// tests/support/bsv_ref.py, shared with the log output tests.
const std::string kPyRef = [] {
  // Read once at static initialisation. The trailing newline makes the script text each test
  // appends start on its own line.
  std::ifstream f(test_data_path("support/bsv_ref.py"));
  std::stringstream s;
  s << f.rdbuf();
  return s.str() + "\n";
}();

const char kKey[] = "zqdd-bsv-log-key";  // the built-in default

std::string rec_hex(const char* tag, const char* msg, uint32_t level, int* n) {
  uint8_t rec[BSV_LOG_REC_MAX];
  *n = bsv_log_pack_rec(rec, level, tag, "src/x.cpp", 42, "fn", msg);
  return hex(rec, static_cast<size_t>(*n));
}

TEST(bsv_log, RecordDecodedByReference) {
  int n = 0;
  const std::string h = rec_hex("dd_a", "hello", 3, &n);
  const std::string out = run_python(std::string(kPyRef) + "r = rec(bytes.fromhex('" + h +
                                     "'))\nprint(r[1] < 1000000, r[4], r[5], r[7], r[8], r[9], r[10])\n");
  EXPECT_EQ(out, "True 3 dd_a src/x.cpp 42 fn hello\n");
  // And by our own decoder.
  bsv_value* dec = bsv_type_open_value(2);
  ASSERT_NE(dec, nullptr);
  const std::string raw = unhex(h);
  bsv_log_info li;
  ASSERT_EQ(bsv_log_unpack_rec(raw.data(), raw.size(), dec, &li), 0);
  EXPECT_EQ(li.level, 3);
  EXPECT_LT(li.usec, 1000000u);
  EXPECT_STREQ(li.msg, "hello");
  EXPECT_STREQ(li.line, "42");
  // A cut record never reads past its end.
  EXPECT_STREQ(bsv_value_get_str(dec, raw.data(), raw.size() - 1, 10), "");
  EXPECT_EQ(bsv_value_get_u64(dec, raw.data(), 4, 0), 0u);
  bsv_value_exit(dec);
}

// The 5000-character message is cut so that the record is 21 + 1449 = 1470 bytes and still ends
// with its terminating NUL. Packed, that makes a packet of 1472 bytes, 2 more than the record.
TEST(bsv_log, LongMessageFillsOnePacket) {
  const std::string msg(5000, 'm');
  uint8_t rec[BSV_LOG_REC_MAX];
  const int n = bsv_log_pack_rec(rec, 6, "dd", "f.cpp", 1, "fn", msg.c_str());
  EXPECT_EQ(n, 21 + 1449);
  EXPECT_EQ(rec[n - 1], 0);
  uint8_t pkt[BSV_NET_MAX];
  const int plen = bsv_net_pack(pkt, 0, rec, static_cast<size_t>(n));
  EXPECT_EQ(plen, 1472);
  const std::string out = run_python(std::string(kPyRef) + "p = packet(bytes.fromhex('" + hex(pkt, 1472) +
                                     "'))\nprint(p[0], p[8], len(p))\n");
  EXPECT_EQ(out, "6 2 21\n");
}

TEST(bsv_net, ScrambledPacketChecks) {
  // These g_app fields are what the packet header carries; the Python line below checks them field
  // by field against what it decodes.
  g_app.sid = 0x1122334455667788ull;
  g_app.ver_id = 0x01070700;
  g_app.app_name = "zqdd";
  g_app.app_id = 0;
  strcpy(g_app.hostname, "host1");
  int n = 0;
  const std::string rec = unhex(rec_hex("dd", "scrambled", 5, &n));
  // Scrambling is on only around this one pack call, so later packets are built plain.
  bsv_net_set_scramble(1);
  uint8_t pkt[BSV_NET_MAX];
  const int plen = bsv_net_pack(pkt, 0, rec.data(), rec.size());
  bsv_net_set_scramble(0);
  ASSERT_GT(plen, 43);
  const std::string out = run_python(std::string(kPyRef) + "p = packet(bytes.fromhex('" +
                                     hex(pkt, static_cast<size_t>(plen)) + "'), b'" + kKey +
                                     "')\nprint(p[0], hex(p[1]), hex(p[4]), p[5], p[8], p[9], p[14], p[20])\n");
  EXPECT_EQ(out, "6 0x1122334455667788 0x1070700 11 2 host1 5 scrambled\n");

  // pkt itself is never changed. Each check below starts from a fresh copy, so the bit flip and
  // the header change each affect only their own case.
  uint8_t copy[BSV_NET_MAX];
  memcpy(copy, pkt, static_cast<size_t>(plen));
  EXPECT_EQ(bsv_parse_net_type(copy, static_cast<size_t>(plen)), 6);
  bsv_value* head = bsv_type_open_value(6);
  bsv_net_info info;
  ASSERT_EQ(bsv_net_decode_head(copy, static_cast<size_t>(plen), head, &info), 0);
  EXPECT_EQ(info.sid, 0x1122334455667788ull);
  EXPECT_STREQ(info.hostname, "host1");
  EXPECT_EQ(info.data_len, rec.size());
  bsv_value_exit(head);

  memcpy(copy, pkt, static_cast<size_t>(plen));
  // Flipping one bit at byte 20 is enough for the type check to reject the packet with -1.
  copy[20] ^= 0x40;
  EXPECT_EQ(bsv_parse_net_type(copy, static_cast<size_t>(plen)), -1);
  // Short and future packets are refused before anything is decoded.
  memcpy(copy, pkt, static_cast<size_t>(plen));
  // The packet is longer than 43 bytes (asserted above), but 42 bytes are refused; byte 3 with
  // 0x10 set is refused even at full length.
  EXPECT_EQ(bsv_parse_net_type(copy, 42), -1);
  copy[3] |= 0x10;
  EXPECT_EQ(bsv_parse_net_type(copy, static_cast<size_t>(plen)), -1);
}

TEST(bsv_net, KeyIsASetting) {
  int n = 0;
  const std::string rec = unhex(rec_hex("dd", "k", 5, &n));
  // The length 9 is that of "other-key". Passing null and 0 afterwards restores the default key
  // for the tests that follow.
  ASSERT_EQ(bsv_net_set_key("other-key", 9), 0);
  bsv_net_set_scramble(1);
  uint8_t pkt[BSV_NET_MAX];
  const int plen = bsv_net_pack(pkt, 0, rec.data(), rec.size());
  bsv_net_set_scramble(0);
  bsv_net_set_key(nullptr, 0);
  const std::string out = run_python(std::string(kPyRef) + "p = packet(bytes.fromhex('" +
                                     hex(pkt, static_cast<size_t>(plen)) + "'), b'other-key')\nprint(p[20])\n");
  EXPECT_EQ(out, "k\n");
}

TEST(bsv_type, EndianTableAndSchemas) {
  // Only os ids 2 and 6 report 1 here. Schema 4 has no value. value_get_info counts the fields of
  // "a-u8,b|c-str" as 3 and gives -1 for the other three specs.
  EXPECT_EQ(bsv_type_get_os_endian(1), 0);
  EXPECT_EQ(bsv_type_get_os_endian(2), 1);
  EXPECT_EQ(bsv_type_get_os_endian(3), 0);
  EXPECT_EQ(bsv_type_get_os_endian(5), 0);
  EXPECT_EQ(bsv_type_get_os_endian(6), 1);
  EXPECT_EQ(bsv_type_open_value(4), nullptr);
  EXPECT_EQ(value_get_info(nullptr, "a-u24"), -1);
  EXPECT_EQ(value_get_info(nullptr, "a"), -1);
  EXPECT_EQ(value_get_info(nullptr, "a-u8,b|c-str"), 3);
  EXPECT_EQ(value_get_info(nullptr, "a-str,b-u8"), -1);
  EXPECT_EQ(bsv_app_name_2_id("zqdd"), 11);
  EXPECT_STREQ(bsv_os_id_2_name("2"), "linux");
  EXPECT_STREQ(bsv_arch_id_2_name("10"), "arm64");
}

TEST(bsv_reader, FilterPauseAndLimits) {
  bsv_reader* r = bsv_open_log();
  ASSERT_NE(r, nullptr);
  char line[2048];
  int level = 0;
  bsv_log_write(3, "dd_a", "f.cpp", 7, "fn", "first");
  bsv_log_write(3, "net", "f.cpp", 7, "fn", "never");
  ASSERT_GT(bsv_read_log(r, &level, line, sizeof line), 0);
  EXPECT_EQ(level, 3);
  // Level 3 prints as ERROR, followed by this process's pid.
  EXPECT_NE(std::string(line).find("ERROR " + std::to_string(getpid()) + " --- ["), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("] dd_a fn(): first"), std::string::npos) << line;
  EXPECT_EQ(bsv_read_log(r, &level, line, sizeof line), 0);

  // An empty filter keeps every record; rules then select.
  ASSERT_EQ(bsv_log_set_filter(r->att, ""), 0);
  bsv_log_write(6, "pal", "f.cpp", 7, "fn", "kept");
  EXPECT_GT(bsv_read_log(r, &level, line, sizeof line), 0);
  // Records matching either rule are kept. The pal record at level 6 fails both and is dropped,
  // while the dd_a record at level 6 passes the tag rule and is kept.
  ASSERT_EQ(bsv_log_set_filter(r->att, "tag == dd_a\nlevel <= 4"), 0);
  bsv_log_write(6, "pal", "f.cpp", 7, "fn", "dropped");
  bsv_log_write(6, "dd_a", "f.cpp", 7, "fn", "kept");
  ASSERT_GT(bsv_read_log(r, &level, line, sizeof line), 0);
  EXPECT_NE(std::string(line).find("kept"), std::string::npos);
  EXPECT_EQ(bsv_read_log(r, &level, line, sizeof line), 0);

  // A record written while paused is not delivered later, even after resume.
  bsv_attach_pause(r->att);
  bsv_log_write(3, "dd_a", "f.cpp", 7, "fn", "paused");
  bsv_attach_resume(r->att);
  EXPECT_EQ(bsv_read_log(r, &level, line, sizeof line), 0);

  // Seven more fit; a ninth is refused rather than left deaf.
  bsv_attachment* more[8] = {};
  char err[4096];
  for (int i = 0; i < 7; ++i) ASSERT_NE(more[i] = bsv_attach("log", err), nullptr) << i;
  EXPECT_EQ(bsv_attach("log", err), nullptr);
  EXPECT_STREQ(err, "too many readers");
  // A reader counts as known (0) while attached and as unknown (-1) once detached.
  EXPECT_EQ(bsv_reader_known(more[3]), 0);
  bsv_detach(more[3], 0);  // unlinked even so
  EXPECT_EQ(bsv_reader_known(more[3]), -1);
  // A 64k ring holds 44 entries, so of the 50 records written next, 50 - 44 = 6 are counted as
  // dropped.
  ASSERT_NE(more[3] = bsv_attach("log?bsv_rbuf_size=64k", err), nullptr);
  EXPECT_EQ(more[3]->ring->MaxQueueSize, 44u);
  for (int i = 0; i < 50; ++i) bsv_log_write(3, "dd", "f.cpp", i, "fn", "fill");
  EXPECT_EQ(rbuf_get_drop_count(more[3]->ring), 6u);
  for (int i = 0; i < 7; ++i) bsv_detach(more[i], 1);
  EXPECT_EQ(bsv_attach("nosuch", err), nullptr);
  EXPECT_STREQ(err, "name does not exist");
  // The stats text is allocated for the caller, so it is freed with os_free.
  char* st = bsv_log_stats_text(r);
  EXPECT_NE(std::string(st).find("drop_count="), std::string::npos);
  os_free(st);
  bsv_close_log(r);
  bsv_exit();
}

struct sink_seen {
  int udp = 0, file = 0;
};
// Each sink counts its calls into the shared sink_seen and returns the running count.
int on_udp(uint32_t, const void*, size_t, void* u) { return ++static_cast<sink_seen*>(u)->udp; }
int on_file(uint32_t, const void*, size_t, void* u) { return ++static_cast<sink_seen*>(u)->file; }

TEST(bsv_log, ConsumersSeeWhatTheFlagsAsk) {
  sink_seen seen;
  bsv_log_set_udp_out(on_udp, &seen);
  bsv_log_set_file_out(on_file, &seen);
  // Without 0x400 a record reaches only the file sink; with it, the UDP sink as well. The third
  // record, tag net with 0x800, reaches neither, giving udp 1 and file 2.
  bsv_log_write(3, "dd", "f", 1, "fn", "no udp flag");
  bsv_log_write(3 | 0x400, "dd", "f", 1, "fn", "udp");
  bsv_log_write(3 | 0x800, "net", "f", 1, "fn", "never");
  bsv_log_set_udp_out(nullptr, nullptr);
  bsv_log_set_file_out(nullptr, nullptr);
  EXPECT_EQ(seen.udp, 1);
  EXPECT_EQ(seen.file, 2);
  bsv_exit();
}

// The type 3 form: cpu_num 1 and irql 2 after the first 20 bytes, the
// level at 23, the texts from 24; fields in the order the type 2 record has.
TEST(bsv_log, TypeThreeRecordLayout) {
  uint8_t rec[BSV_LOG_REC_MAX];
  const int n = bsv_log_pack_rec3(rec, 4, "dd_t3", "src/y.cpp", 9, "fn3", "third form");
  ASSERT_GT(n, 24);
  // The head is 24 big-endian bytes: an 8-byte sec, then usec, pid and tid as 4 bytes each, cpu as
  // 2, irql and level as 1 each. The texts follow, NUL-separated, and t[1] is not printed.
  const std::string out = run_python(
      "import struct\nb = bytes.fromhex('" + hex(rec, static_cast<size_t>(n)) +
      "')\nsec, usec, pid, tid, cpu, irql, lvl = struct.unpack('>QIIIHBB', b[:24])\n"
      "t = b[24:].split(b'\\0')[:6]\nprint(usec < 1000000, pid, cpu, irql, lvl, t[0].decode(), t[2].decode(), "
      "t[3].decode(), t[4].decode(), t[5].decode())\n");
  EXPECT_EQ(out, "True " + std::to_string(getpid()) + " 1 2 4 dd_t3 src/y.cpp 9 fn3 third form\n");
  bsv_value* dec = bsv_value_init(bsv_type_schema(3), 1);
  ASSERT_NE(dec, nullptr);
  bsv_log_info li;
  ASSERT_EQ(bsv_log_unpack_rec3(rec, static_cast<size_t>(n), dec, &li), 0);
  EXPECT_EQ(li.cpu_num, 1);
  EXPECT_EQ(li.irql, 2);
  EXPECT_EQ(li.level, 4);
  EXPECT_EQ(li.pid, static_cast<uint32_t>(getpid()));
  EXPECT_STREQ(li.tag, "dd_t3");
  EXPECT_STREQ(li.line, "9");
  EXPECT_STREQ(li.msg, "third form");
  // Cut anywhere, a record decodes without reading past its end.
  for (int cut = 0; cut < n; cut += 5) EXPECT_EQ(bsv_log_unpack_rec3(rec, static_cast<size_t>(cut), dec, &li), 0);
  bsv_value_exit(dec);
}

// A reader whose filter logs (a rule on a field the record lacks) and a
// record from a second logger: the nested record is dropped, nothing
// deadlocks. Run in a child so that a hang is a failure, not a stuck test.
TEST(bsv_reader, FilterThatLogsDoesNotDeadlock) {
  // The child also sets itself a 20-second alarm. The parent polls every 20 ms for 1500 rounds,
  // about 30 s, then kills it. Exit code 2 means setup failed and 3 means a wrong record count.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    bsv_reader* r = bsv_open_log();
    if (!r || bsv_log_set_filter(r->att, "nosuch == 1\ntag == dd") != 0) _exit(2);
    log2_ctx* second = log2_new();
    log2_ioctl(second, LOG2_CTL_CONSOLE_ON, reinterpret_cast<void*>(0), 0);
    for (int i = 0; i < 20; ++i) log2_printf(second, LOG2_ERR, "dd", "f.cpp", 1, "fn", "from the second %d", i);
    int level = 0, got = 0;
    char line[2048];
    while (bsv_read_log(r, &level, line, sizeof line) > 0) ++got;
    log2_exit(second);
    bsv_close_log(r);
    // _exit leaves the child without running the test framework's exit handlers, which belong to
    // the parent.
    _exit(got == 20 ? 0 : 3);
  }
  int status = -1;
  for (int i = 0; i < 1500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    usleep(20000);
    if (i == 1499) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  // A child ended by the alarm or by SIGKILL did not exit normally, so this assertion fails.
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
