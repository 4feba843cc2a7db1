// A mutating zqsd peer on the memory loopback (net://mem) for fuzzing the
// client's commands. Before each client call it leaves one reply frame in
// the session's connection, where the call's receive finds it: either the
// raw bytes of a whole frame, or the entries the command's reply carries,
// each kept as a plausible value, dropped, retyped, resized or doubled as
// the fuzz input says. Data travels packed with the session's packer, so
// the decoders behind the unpacking see fuzzed listings and outputs too.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libzqsd/libzqsd.h"

namespace zqsd_peer {

// The fuzz input, read front to back; past its end every read gives zeros.
class input {
 public:
  input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return pos_ >= n_; }
  uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint32_t u32() { return static_cast<uint32_t>(u8()) << 24 | static_cast<uint32_t>(u8()) << 16 | u8() << 8 | u8(); }
  uint64_t u64() { return static_cast<uint64_t>(u32()) << 32 | u32(); }
  // A length byte, then that many bytes (fewer at the end).
  std::string bytes() {
    const size_t want = u8();
    const size_t left = pos_ < n_ ? n_ - pos_ : 0;
    const size_t n = want < left ? want : left;
    std::string s(reinterpret_cast<const char*>(d_) + (n_ - left), n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// What a reply entry holds when it is kept as it should be.
enum class val { i32, i64, len, text, data, listing, number, hex, values, dirent };

struct field {
  const char* name;
  int type;
  val kind;
};

inline std::string be(uint64_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (n - 1 - i)));
  return s;
}

// One listing line from the input: its numbers (some of them not numbers)
// and its two texts.
inline std::string listing_line(input& in, bool long_form) {
  std::string line;
  for (int i = 0; i < (long_form ? 17 : 8); ++i) {
    const uint8_t how = in.u8();
    char num[32];
    if (how % 8 == 0)
      line += in.bytes();
    else
      line += (snprintf(num, sizeof num, "%" PRIu64, how % 8 == 1 ? in.u64() : how), num);
    line += '\t';
  }
  return line + in.bytes() + '\t' + in.bytes();
}

// The plain value of a field and, for data, the bytes before packing.
inline std::string natural(input& in, zqsd_cli* cli, val kind, std::string* plain) {
  char num[64];
  switch (kind) {
    case val::i32:
      return be(in.u8() % 4 ? in.u8() : in.u32(), 4);
    case val::i64:
      return be(in.u8() % 4 ? in.u8() : in.u64(), 8);
    case val::len:
      return be(plain->size(), 4);
    case val::text:
      return in.bytes() + '\0';
    case val::number:
      snprintf(num, sizeof num, "%" PRId64, static_cast<int64_t>(in.u32()) - 4);
      return std::string(num) + '\0';
    case val::hex:
      snprintf(num, sizeof num, in.u8() % 2 ? "%" PRIx64 : "0x%" PRIx64, in.u64());
      return std::string(num) + in.bytes() + '\0';
    case val::values: {
      std::string s;
      for (int i = 0, n = in.u8() % 13; i < n; ++i) {
        if (i) s += '\t';
        s += in.u8() % 4 ? std::to_string(static_cast<int64_t>(in.u64())) : in.bytes();
      }
      return s + '\0';
    }
    case val::dirent:
      return listing_line(in, cli->ge_1_5_3) + "\n" + '\0';
    case val::listing:
    case val::data: {
      if (kind == val::listing) {
        for (int i = 0, n = in.u8() % 5; i < n; ++i) *plain += listing_line(in, cli->ge_1_5_3) + "\n";
        if (in.u8() % 4) *plain += "\n";
      } else {
        *plain = in.bytes();
      }
      if (in.u8() % 8 == 0 || plain->empty()) return *plain;
      std::string packed(zcomp_bound(static_cast<uint32_t>(plain->size())), '\0');
      const int n = zcomp_pack(&cli->pack, plain->data(), static_cast<int>(plain->size()), packed.data(),
                               static_cast<int>(packed.size()));
      packed.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return packed;
    }
  }
  return {};
}

// The frame of one reply to command cmd with the given result fields.
inline std::string reply(input& in, zqsd_cli* cli, int cmd, const std::vector<field>& result) {
  const uint8_t mode = in.u8();
  if (mode % 16 == 15) return in.bytes() + in.bytes();
  std::vector<field> fields = {{"errno", BLOBMSG_TYPE_INT32, val::i32}, {"errno_str", BLOBMSG_TYPE_STRING, val::text}};
  fields.insert(fields.end(), result.begin(), result.end());
  // Values first: the length entry before the data tells the data's length.
  std::string plain;
  std::vector<std::string> vals(fields.size());
  for (size_t i = fields.size(); i-- > 0;) {
    vals[i] = natural(in, cli, fields[i].kind, &plain);
    if (i == 0 && in.u8() % 4) vals[i] = be(0, 4);  // mostly a success
  }
  blob_buf b{};
  if (blob_buf_init(&b, BLOB_MSG_ID) != 0) return {};
  for (size_t i = 0; i < fields.size(); ++i) {
    const uint8_t m = in.u8();
    int type = fields[i].type;
    std::string v = vals[i];
    if (m % 16 == 0) continue;  // dropped
    if (m % 16 == 1) type = in.u8() % 12;
    if (m % 16 == 2) v = in.bytes();
    blobmsg_add_field(&b, type, fields[i].name, v.data(), static_cast<int>(v.size()));
    if (m % 16 == 3) {
      const std::string again = in.bytes();
      blobmsg_add_field(&b, fields[i].type, fields[i].name, again.data(), static_cast<int>(again.size()));
    }
  }
  if (mode & 0x10) {
    const std::string extra = in.bytes();
    blobmsg_add_field(&b, in.u8() % 10, in.bytes().c_str(), extra.data(), static_cast<int>(extra.size()));
  }
  std::string msg(static_cast<const char*>(blob_buf_msg(&b)), blob_buf_msg_len(&b));
  blob_buf_free(&b);
  if (mode & 0x20) {
    const size_t cut = in.u8() % 16;
    if (cut < msg.size()) msg.resize(msg.size() - cut);
  }
  if ((mode & 0x40) && msg.size() >= 4) memcpy(msg.data(), be(in.u32(), 4).data(), 4);
  std::string head = "ZQ";
  head += static_cast<char>(mode & 0x80 ? in.u8() : 1);
  head += static_cast<char>(mode & 0x08 ? in.u8() : cmd);
  return head + msg;
}

// Leaves bytes where the session's next receive reads them; a session whose
// connection was dropped gets a fresh loopback first.
inline void serve(zqsd_cli* cli, const std::string& frame) {
  errp_rec e{};
  if (!zqsd_cli_connected(cli) && net_open3(&cli->nc, "net://mem", nullptr, &e) != 0) return;
  // What an earlier call left unread is dropped by the next write.
  char drain[4096];
  for (int i = 0; i < 1024 && net_read(&cli->nc, drain, sizeof drain) > 0; ++i) {
  }
  if (!frame.empty()) net_write(&cli->nc, frame.data(), frame.size());
}

}  // namespace zqsd_peer
