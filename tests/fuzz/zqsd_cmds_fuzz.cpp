// The zqsd client's commands against a hostile server: each step runs one
// public call of the client, and the mutating peer (zqsd_peer.h) answers
// its request over the memory loopback, so that every reply decoder is fed
// fuzzed replies, not only the codec. Nothing may crash or read out of
// bounds, a failed call leaves its outputs alone, counts stay within what
// was asked, and no server text reaches the caller with control characters.
// Input: a byte choosing the server version and packer, then steps of an
// operation byte and the peer's reply program.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/zqsd_peer.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_utf.h"
#include "libzqsd/sd_priv.h"

namespace {

using zqsd_peer::field;
using zqsd_peer::val;
constexpr int I32 = BLOBMSG_TYPE_INT32, I64 = BLOBMSG_TYPE_INT64, STR = BLOBMSG_TYPE_STRING,
              BIN = BLOBMSG_TYPE_BINARY;

// A server text as a caller may show it; lines: line ends and tabs allowed.
void check_text(const char* s, size_t size, bool lines, const char* what) {
  // strnlen bounded by the buffer size returns a value below size only when a NUL lies inside the
  // buffer, so the first check proves the text is terminated within its field.
  const size_t n = strnlen(s, size);
  FUZZ_CHECK(n < size, "%s not terminated", what);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes below 0x20 and 0x7f are refused; newline and tab pass only when lines is set.
    FUZZ_CHECK(!(c < 0x20 || c == 0x7f) || (lines && (c == '\n' || c == '\t')), "control character in %s", what);
    uint32_t cp = 0;
    // A C1 control (U+0080 to U+009F) takes two UTF-8 bytes, so a two-byte result with a code
    // point at or below 0x9f counts as one.
    FUZZ_CHECK(utf8_get_char(s + i, n - i, &cp) != 2 || cp > 0x9f, "C1 control in %s", what);
  }
}

// Bundles the session with the input the peer reads; file() and dir() return the most recently
// added entry of the session's vectors, or null when there is none, so ops that need one either
// return early or pass null through.
struct state {
  zqsd_cli* cli;
  zqsd_peer::input* in;
  zqsd_cli_file* file() const {
    const uint32_t n = static_cast<uint32_t>(cli->files.arr.count);
    return n ? static_cast<zqsd_cli_file*>(mem_vector_get(&cli->files, n - 1)) : nullptr;
  }
  zqsd_cli_dir* dir() const {
    const uint32_t n = static_cast<uint32_t>(cli->dirs.arr.count);
    return n ? static_cast<zqsd_cli_dir*>(mem_vector_get(&cli->dirs, n - 1)) : nullptr;
  }
};

// cmd yields the command byte the reply frame carries, which can depend on the server version; run
// makes the client call and checks its outputs after the peer's reply is already waiting.
struct op {
  std::vector<field> result;  // the reply's entries after errno and errno_str
  std::function<int(const state&)> cmd;
  std::function<void(const state&)> run;
};

// Entries of the short status reply; stat19 appends three nanosecond entries and six further
// 64-bit entries for the long form.
const std::vector<field> kStat10 = {{"type", I32, val::i32},        {"attrib_mode", I32, val::i32},
                                    {"uid", I32, val::i32},         {"gid", I32, val::i32},
                                    {"len", I64, val::i64},         {"time_access", I64, val::i64},
                                    {"time_write", I64, val::i64},  {"time_create", I64, val::i64}};
std::vector<field> stat19() {
  auto v = kStat10;
  for (const char* n : {"time_access_ns", "time_write_ns", "time_create_ns"}) v.push_back({n, I32, val::i32});
  for (const char* n : {"st_nlink", "st_dev", "st_rdev", "st_ino", "st_blksize", "st_blocks"})
    v.push_back({n, I64, val::i64});
  return v;
}
const std::vector<field> kFd = {{"fd", I64, val::i64}};
// The len value is the size of the plain data decoded after it; with no data entry, as here, it is
// 0 unless the peer mutates it.
const std::vector<field> kLen = {{"len", I32, val::len}};
const std::vector<field> kRead = {{"len", I32, val::len}, {"flags", I32, val::i32}, {"data", BIN, val::data}};
const std::vector<field> kNone = {};
// A single data entry whose value kind makes the peer fill it as text, values, a listing line,
// hex, a number or packed data.
std::vector<field> out_of(val kind) { return {{"data", BIN, kind}}; }

void stat_op(const state& s, int which) {
  zqsd_stat st{};
  // Sentinel: any failed call must leave it at -77, proving the record was not partly filled.
  st.len = -77;
  const int r = which == 0 ? zqsd_cli_stat(s.cli, "/p", &st)
                           : which == 1 ? zqsd_cli_stat2(s.cli, "/p", &st) : zqsd_cli_fstat(s.file(), &st);
  if (r != 0) FUZZ_CHECK(st.len == -77, "a failed status call filled its record");
}

void read_op(const state& s, int how) {
  if (!s.file()) return;
  char buf[300];
  // Asked lengths run 0 to 255, inside the 300-byte buffer; the packed read is told the full 300
  // and plen must stay within both 300 and twice the asked length.
  const int len = s.in->u8() % 256;
  int plen = -5;
  const int n = how == 0   ? zqsd_cli_read(s.file(), buf, len)
                : how == 1 ? zqsd_cli_pread(s.file(), buf, len, s.in->u8())
                           : zqsd_cli_read_packed(s.file(), buf, static_cast<int>(sizeof buf), len, -1, &plen);
  FUZZ_CHECK(n <= len, "read %d of %d", n, len);
  if (how == 2 && n >= 0) FUZZ_CHECK(plen >= 0 && plen <= 2 * len && plen <= 300, "packed %d of %d", plen, len);
}

void text_op(const state& s, int which) {
  char out[512];
  // Filling with 'x' means a reply that writes no NUL leaves no terminator, which check_text then
  // reports.
  memset(out, 'x', sizeof out);
  const int r = which == 0 ? zqsd_cli_info(s.cli, out, sizeof out) : zqsd_cli_lsblk(s.cli, out, sizeof out);
  if (r == 0) check_text(out, sizeof out, true, "info text");
}

void dev_info_op(const state& s) {
  zqsd_dev_info info{};
  // Issued on the last open file when there is one, otherwise on the session itself.
  if (zqsd_cli_ioctl(s.file() ? static_cast<void*>(s.file()) : s.cli, 0, &info, sizeof info) == 0)
    check_text(info.info, sizeof info.info, false, "device information");
}

void readdir_op(const state& s) {
  const zqsd_dirent* e = s.dir() ? zqsd_cli_readdir(s.dir()) : nullptr;
  if (!e) return;
  check_text(e->text1, sizeof e->text1, false, "listing text 1");
  check_text(e->text2, sizeof e->text2, false, "listing text 2");
}

void ctl_op(const state& s, int code, int nargs) {
  // Sized to the largest output shape and zeroed, so one buffer serves every control code.
  union {
    char text[256];
    uint64_t vals[11];
    zqsd_dirent ent;
    uint32_t hex;
  } out{};
  const zqsd_ctl_arg args[2] = {{1, "/p"}, {2, "q"}};
  const int r = zqsd_cli_ctl_call(s.cli, ZQSD_CTL_SRV, code, args, nargs, &out, sizeof out);
  // The output kind comes from the client's own table and decides which checks apply; for the
  // length form the return must equal the text's strlen.
  const int kind = zqsd_cli_ctl_out_kind(ZQSD_CTL_SRV, code);
  if (r < 0) return;
  if (kind == ZQSD_CTL_OUT_TEXT || kind == ZQSD_CTL_OUT_TEXT_LEN) {
    check_text(out.text, sizeof out.text, true, "control call text");
    if (kind == ZQSD_CTL_OUT_TEXT_LEN) FUZZ_CHECK(r == static_cast<int>(strlen(out.text)), "text length %d", r);
  }
  if (kind == ZQSD_CTL_OUT_DIRENT) check_text(out.ent.text1, sizeof out.ent.text1, false, "listing text 1");
}

void job_text_op(const state& s, int which) {
  if (!s.file()) return;
  char out[128];
  const int r = which == 0 ? zqsd_cli_hash_cal(s.file(), 0, 4096, out, sizeof out)
                           : which == 1 ? zqsd_cli_bcount_cal(s.file(), 0, 4096, out, sizeof out)
                                        : zqsd_cli_hash_get2(s.file(), out, sizeof out);
  if (r == 0) check_text(out, sizeof out, true, "job report");
}

// Picks the command number for servers at or past 1.5.3 (from) or older ones (to).
int ver(const state& s, int from, int to) { return s.cli->ge_1_5_3 ? from : to; }

// Indexes into ops() of the open and opendir entries; reordering the table must keep them in step.
constexpr size_t kOpen = 7, kOpendir = 17;

const std::vector<op>& ops() {
  // Built once; an input byte modulo its size picks each step's op.
  static const std::vector<op> all = {
      {stat19(), [](const state& s) { return ver(s, 7, 6); }, [](const state& s) { stat_op(s, 0); }},
      {stat19(), [](const state&) { return 28; }, [](const state& s) { stat_op(s, 1); }},
      {kStat10, [](const state&) { return 28; }, [](const state& s) { stat_op(s, 1); }},
      {stat19(), [](const state& s) { return ver(s, 26, 21); }, [](const state& s) { stat_op(s, 2); }},
      {{{"info", STR, val::text}}, [](const state&) { return 4; }, [](const state& s) { text_op(s, 0); }},
      {{{"lsblk", STR, val::text}}, [](const state&) { return 3; }, [](const state& s) { text_op(s, 1); }},
      {{{"flags", I32, val::i32}, {"name_len", I32, val::i32}, {"avail_bytes", I64, val::i64},
        {"free_bytes", I64, val::i64}, {"total_bytes", I64, val::i64}, {"fs_name", STR, val::text},
        {"vol_name", STR, val::text}},
       [](const state&) { return 5; },
       [](const state& s) {
         zqsd_statfs f{};
         if (zqsd_cli_statfs(s.cli, "/", &f) == 0) {
           check_text(f.fs_name, sizeof f.fs_name, false, "file-system name");
           check_text(f.vol_name, sizeof f.vol_name, false, "volume name");
         }
       }},
      {kFd, [](const state&) { return 10; },
       [](const state& s) {
         // Capped at four open files so long inputs do not grow the session without bound.
         if (s.cli->files.arr.count < 4) zqsd_cli_open(s.cli, "/f", 1);
       }},
      {kNone, [](const state&) { return 11; }, [](const state& s) { zqsd_cli_close(s.file()); }},
      {kRead, [](const state&) { return 12; }, [](const state& s) { read_op(s, 0); }},
      {kRead, [](const state&) { return 29; }, [](const state& s) { read_op(s, 1); }},
      {kRead, [](const state&) { return 12; }, [](const state& s) { read_op(s, 2); }},
      {kLen, [](const state&) { return 13; },
       [](const state& s) {
         // 64 bytes are written, the first eight from the literal and the rest zeros.
         const char data[64] = "abcdefgh";
         if (s.file()) FUZZ_CHECK(zqsd_cli_write(s.file(), data, 64) <= 64, "wrote more than given");
       }},
      {{{"offset", I64, val::i64}}, [](const state&) { return 15; },
       [](const state& s) {
         if (s.file()) zqsd_cli_seek(s.file(), -4096, 2);
       }},
      {{{"type", I32, val::i32}, {"len", I64, val::i64}, {"offset", I64, val::i64}, {"sector_bytes", I32, val::i32},
        {"info", STR, val::text}},
       [](const state&) { return 19; }, dev_info_op},
      {out_of(val::text), [](const state&) { return 8; },
       [](const state& s) {
         char out[64];
         int n = -9;
         // n starts at -9 so a success that never sets it fails the range check.
         if (zqsd_cli_srv_ioctl(s.cli, 77, "x", -1, out, sizeof out, &n) == 0)
           FUZZ_CHECK(n >= 0 && n <= 64, "output of %d", n);
       }},
      {kNone, [](const state&) { return 20; }, [](const state& s) { zqsd_cli_ping(s.cli); }},
      {kFd, [](const state& s) { return s.cli->ge_1_8_5 ? 45 : 41; },
       [](const state& s) {
         if (s.cli->dirs.arr.count < 4) zqsd_cli_opendir(s.cli, "/");
       }},
      {{{"len", I32, val::len}, {"data", BIN, val::listing}}, [](const state& s) { return ver(s, 44, 42); },
       readdir_op},
      {kNone, [](const state&) { return 43; }, [](const state& s) { zqsd_cli_closedir(s.dir()); }},
      {out_of(val::values), [](const state&) { return 8; }, [](const state& s) { ctl_op(s, 10001, 1); }},
      {out_of(val::dirent), [](const state&) { return 8; }, [](const state& s) { ctl_op(s, 10006, 2); }},
      {out_of(val::hex), [](const state&) { return 8; }, [](const state& s) { ctl_op(s, 10009, 1); }},
      {out_of(val::text), [](const state&) { return 8; }, [](const state& s) { ctl_op(s, 10007, 2); }},
      {out_of(val::text), [](const state&) { return 8; }, [](const state& s) { ctl_op(s, 10123, 0); }},
      {out_of(val::text), [](const state&) { return 8; }, [](const state& s) { job_text_op(s, 0); }},
      {out_of(val::text), [](const state&) { return 8; }, [](const state& s) { job_text_op(s, 1); }},
      {out_of(val::text), [](const state&) { return 8; }, [](const state& s) { job_text_op(s, 2); }},
      {out_of(val::data), [](const state&) { return 8; },
       [](const state& s) {
         unsigned char dig[32];
         // The digest call may return only zero or a failure here, never a positive count.
         if (s.file()) FUZZ_CHECK(zqsd_cli_hash_get(s.file(), 0x10, dig, sizeof dig) <= 0, "digest result");
       }},
      {out_of(val::hex), [](const state&) { return 8; },
       [](const state& s) {
         uint64_t mask = 0;
         if (s.file()) zqsd_cli_hash_algo(s.file(), &mask);
       }},
      {out_of(val::number), [](const state& s) { return sd_ver_ge(s.cli, "1.6.2") ? 8 : 50; },
       [](const state& s) {
         if (s.file()) FUZZ_CHECK(zqsd_cli_pwritex(s.file(), 0, 4096, 0) <= 4096, "filled more than asked");
       }},
      {out_of(val::data), [](const state&) { return 8; },
       [](const state& s) {
         char out[64];
         if (s.file()) FUZZ_CHECK(zqsd_cli_cpread(s.file(), "r", 1, out, sizeof out) <= 64, "chain reply");
       }},
      {out_of(val::text), [](const state&) { return 8; },
       [](const state& s) { zqsd_cli_get_readonly_flag(s.cli); }},
      {{{"os_type", I32, val::i32}}, [](const state&) { return 1; }, [](const state& s) { sd_login(s.cli); }},
      {out_of(val::text), [](const state&) { return 8; },
       [](const state& s) {
         char out[128];
         if (zqsd_cli_smart(s.cli, ZQSD_SMART_INFO, nullptr, "/dev/sda", out, sizeof out) == 0)
           check_text(out, sizeof out, true, "disk tool output");
       }},
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  zqsd_cli_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqsd_peer::input in(data, size);
  errp_rec err{};
  // The session is built by hand rather than by connecting; serve opens the memory loopback on
  // first use.
  auto* cli = static_cast<zqsd_cli*>(os_calloc(1, sizeof(zqsd_cli)));
  FUZZ_CHECK(cli, "session");
  cli->kind = ZQSD_KIND_SESSION;
  cli->errp = &err;
  mem_vector_init(&cli->files);
  mem_vector_init(&cli->dirs);
  cli->host = os_strdup("mem");
  cli->user = os_strdup("zq");
  cli->passwd = os_strdup("");
  cli->allow_plain = 1;
  // setup % 4 picks the version and its flags: e.g. 0x0d gives 1 so "1.6.4" with ge_1_5_3 and
  // ge_1_6_4 set and the 1.8 flags clear; bit 4 sets windows, and bit 8 chooses the "none" packer
  // over lz4.
  const uint8_t setup = in.u8();
  static const char* const kVers[] = {"1.8.5", "1.6.4", "1.5.2", ""};
  strcpy(cli->ver, kVers[setup % 4]);
  cli->ge_1_5_3 = setup % 4 < 2;
  cli->ge_1_6_4 = setup % 4 < 2;
  cli->ge_1_8_2 = cli->ge_1_8_5 = setup % 4 == 0;
  cli->windows = (setup & 4) != 0;
  strcpy(cli->pack.name, setup & 8 ? "none" : "lz4");
  // The peer packs data replies with this same packer, so it must open before any step runs.
  FUZZ_CHECK(zcomp_open_ex(&cli->pack) == 0, "packer");
  cli->bs = 4096;
  // A file and a directory to work on, from plausible replies.
  static const auto kPlausible = [] {
    std::array<uint8_t, 512> a;
    a.fill(5);
    return a;
  }();
  // Opening one file and one directory first lets the file and directory ops reach their calls
  // instead of returning early.
  for (const size_t first : {kOpen, kOpendir}) {
    zqsd_peer::input plausible(kPlausible.data(), kPlausible.size());
    const state p{cli, &plausible};
    const op& o = ops()[first];
    // The reply must sit in the connection before run, since the call's receive reads it.
    zqsd_peer::serve(cli, zqsd_peer::reply(plausible, cli, o.cmd(p), o.result));
    o.run(p);
  }
  // Both plausible replies must have been taken, leaving exactly one file and one directory.
  FUZZ_CHECK(cli->files.arr.count == 1 && cli->dirs.arr.count == 1, "plausible open replies refused");
  const state s{cli, &in};
  // At most 64 steps, stopping once the input is used up; reads past its end would only give
  // zeros.
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const op& o = ops()[in.u8() % ops().size()];
    zqsd_peer::serve(cli, zqsd_peer::reply(in, cli, o.cmd(s), o.result));
    o.run(s);
    // After every step, whatever the call did, the session's stored server error and the error
    // record must both stay terminated and free of controls.
    check_text(cli->last_error, sizeof cli->last_error, false, "server error text");
    check_text(errp_str(&err), sizeof err.msg, false, "error record");
  }
  // Frees the session together with any files and directories the steps left open.
  zqsd_cli_free(cli);
  return 0;
}
