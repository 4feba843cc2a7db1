/*
 * Tests for the blobmsg library. A small wrapper owns a blob_buf built as a message, and most
 * tests add entries through it. The tests then compare the bytes with hand-written hex, or parse
 * copies of the entries. Those copies sit in heap blocks of their exact size, so a parse that
 * reads past the entries touches memory outside the block. Other tests cover the per-type value
 * checks, duplicate names, corrupted length fields and random build-then-parse round trips. The
 * rest cover buffer growth, the 24-bit length limit, shrinking a reserved value, string buffers,
 * plain unnamed attributes and arrays.
 */
#include "libblobmsg/blobmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

// A message built with blob_buf_init(2); freed at scope end.
struct msg {
  blob_buf b{};
  msg() { EXPECT_EQ(blob_buf_init(&b, BLOB_MSG_ID), 0); }
  ~msg() { blob_buf_free(&b); }
  // The whole message, its head word included, copied out so it outlives later appends.
  std::string bytes() const {
    return std::string(static_cast<const char*>(blob_buf_msg(&b)), blob_buf_msg_len(&b));
  }
  // The entries, in a heap block of their exact size (so that a read past
  // them is caught).
  std::vector<unsigned char> entries() const {
    // The first 4 bytes are the message head word; everything after it is the entry list that
    // blobmsg_parse takes.
    const std::string s = bytes();
    return std::vector<unsigned char>(s.begin() + 4, s.end());
  }
};

TEST(blobmsg, EmptyMessageIsFourBytes) {
  msg m;
  // Head word only: id 2 in the top byte and raw length 4 in the low 24 bits.
  EXPECT_EQ(hex(m.bytes()), "02000004");
}

// Written by hand from the byte layout: head word (bit 31 named, id = type,
// raw length), name length, name, NUL, padding to 4, value, padding.
struct vector_case {
  // Label streamed with a failing comparison.
  const char* what;
  // The entry's bytes as hex, its trailing padding included.
  std::string expect;
};

TEST(blobmsg, EntriesMatchHandWrittenBytes) {
  msg m;
  ASSERT_EQ(blobmsg_add_string(&m.b, "path", "abc"), 0);
  ASSERT_EQ(blobmsg_add_u32(&m.b, "len", 0x01020304), 0);
  ASSERT_EQ(blobmsg_add_u64(&m.b, "fd", 0x0102030405060708ull), 0);
  ASSERT_EQ(blobmsg_add_u16(&m.b, "x", 0xabcd), 0);
  ASSERT_EQ(blobmsg_add_u8(&m.b, "b", 7), 0);
  const unsigned char bin[] = {0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(blobmsg_add_field(&m.b, BLOBMSG_TYPE_BINARY, "data", bin, 5), 0);
  ASSERT_EQ(blobmsg_add_field(&m.b, BLOBMSG_TYPE_UNSPEC, "u", nullptr, 0), 0);
  void* t = blobmsg_open_nested(&m.b, "t", false);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(blobmsg_add_u8(&m.b, "a", 1), 0);
  ASSERT_EQ(blob_nest_end(&m.b, t), 0);
  void* arr = blobmsg_open_nested(&m.b, "arr", true);
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(blobmsg_add_u32(&m.b, nullptr, 5), 0);
  ASSERT_EQ(blob_nest_end(&m.b, arr), 0);

  // Listed in the order added. Worked example for the first entry: 0x84 is bit 31 plus type 4. The
  // raw length 0x10 is 4 head + 2 name length + 4 name + NUL + 1 pad + 4 value ("abc" and its NUL)
  // = 16. For int16 x the raw length 0x0a = 10 stops before the two padding bytes that follow.
  const vector_case entries[] = {
      {"string path=abc", "84000010" "0004" "70617468" "0000" "61626300"},
      {"int32 len", "86000010" "0003" "6c656e" "000000" "01020304"},
      {"int64 fd", "85000014" "0002" "6664" "00000000" "0102030405060708"},
      {"int16 x", "8700000a" "0001" "78" "00" "abcd" "0000"},
      {"int8 b", "88000009" "0001" "62" "00" "07" "000000"},
      {"binary data", "83000011" "0004" "64617461" "0000" "1122334455" "000000"},
      {"unspec u, empty", "80000008" "0001" "75" "00"},
      {"table t {a: int8 1}", "82000014" "0001" "74" "00" "88000009" "0001" "61" "00" "01000000"},
      {"array arr [int32 5]", "81000018" "0003" "617272" "000000" "8600000c" "0000" "0000" "00000005"},
  };
  std::string body;
  for (const auto& e : entries) body += e.expect;
  char head[32];
  // The head word is "02" and then the total length in 6 hex digits: 4 for the head plus
  // body.size()/2, since every byte takes two hex digits.
  snprintf(head, sizeof head, "02%06zx", 4 + body.size() / 2);
  EXPECT_EQ(hex(m.bytes()), head + body);
  // Each entry on its own as well, to name the one that differs.
  std::string got = hex(m.bytes()).substr(8);
  for (const auto& e : entries) {
    EXPECT_EQ(got.substr(0, e.expect.size()), e.expect) << e.what;
    // The min keeps substr's start within the string, so a short output fails the next comparison
    // instead of throwing.
    got = got.substr(std::min(got.size(), e.expect.size()));
  }
}

// Raw length 0x11 = 17 for errno_str: 4 + 2 + 9 name bytes + NUL, then the 1-byte value; 3 padding
// bytes follow.
TEST(blobmsg, ParsesHandWrittenReply) {
  // errno 0, errno_str "" (its value is the NUL alone), fd 0x1122334455667788.
  const std::vector<uint8_t> fixed = unhex_bytes(
      "86000010" "0005" "6572726e6f" "00" "00000000"
      "84000011" "0009" "6572726e6f5f737472" "00" "00" "000000"
      "85000014" "0002" "6664" "00000000" "1122334455667788");
  const blobmsg_policy pol[] = {
      {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}};
  blob_attr* tb[3];
  // The buffer holds entries only, without the message head word, as blobmsg_parse expects.
  ASSERT_EQ(blobmsg_parse(pol, 3, tb, fixed.data(), static_cast<int64_t>(fixed.size())), 0);
  ASSERT_TRUE(tb[0] && tb[1] && tb[2]);
  EXPECT_EQ(blobmsg_get_u32(tb[0]), 0u);
  EXPECT_STREQ(blobmsg_get_string(tb[1]), "");
  EXPECT_EQ(blobmsg_get_u64(tb[2]), 0x1122334455667788ull);
}

struct check_case {
  const char* what;
  const char* entry;  // hex
  // Passed to blobmsg_check_attr; with false, an entry of name length 0 can pass.
  bool name_required;
  // The result the check must return.
  bool ok;
};

TEST(blobmsg, ValueChecksByType) {
  const check_case cases[] = {
      {"string of only its NUL", "84000009" "0001" "73" "00" "00", true, true},
      {"string of 0 bytes", "84000008" "0001" "73" "00", true, false},
      {"string without final NUL", "8400000a" "0001" "73" "00" "6162", true, false},
      {"int32 of 5 bytes", "8600000d" "0001" "69" "00" "0102030405", true, false},
      {"int32 of 4 bytes", "8600000c" "0001" "69" "00" "01020304", true, true},
      {"int8 of 1 byte", "88000009" "0001" "69" "00" "01", true, true},
      {"int8 of 2 bytes", "8800000a" "0001" "69" "00" "0102", true, false},
      {"int16 of 2 bytes", "8700000a" "0001" "69" "00" "0102", true, true},
      {"int64 of 7 bytes", "8500000f" "0001" "69" "00" "01020304050607", true, false},
      {"type 9", "89000009" "0001" "69" "00" "01", true, false},
      {"empty name, name required", "88000009" "0000" "0000" "01", true, false},
      {"empty name, not required", "88000009" "0000" "0000" "01", false, true},
      {"no NUL after name", "88000009" "0001" "69" "01" "01", true, false},
      {"raw length 5", "88000005" "00", false, false},
      {"name longer than entry", "88000008" "0005" "69" "00", true, false},
      {"name area past entry", "88000008" "0003" "696900", true, false},
      // The name would end at the entry's last byte, its NUL one past it,
      // and the value length would be -3.
      {"name reaching the entry's end", "88000009" "0003" "616263", true, false},
      {"binary of 0 bytes", "83000008" "0001" "62" "00", true, true},
      {"table without members", "82000008" "0001" "74" "00", true, true},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> e = unhex_bytes(c.entry);
    // Exactly the raw length in its own block.
    const uint32_t raw = blob_get_be32(e.data()) & 0xffffff;
    // The min keeps the copy inside e when the hex is shorter than its claimed raw length. Only
    // the claimed bytes go into the block, so a check that reads beyond them leaves the block.
    std::vector<uint8_t> exact(e.begin(), e.begin() + std::min<size_t>(raw, e.size()));
    EXPECT_EQ(blobmsg_check_attr(reinterpret_cast<blob_attr*>(exact.data()), c.name_required), c.ok) << c.what;
  }
}

TEST(blobmsg, FirstOfTwoSameNamedEntriesWinsAndTheSecondIsStillChecked) {
  msg m;
  blobmsg_add_u32(&m.b, "len", 1);
  blobmsg_add_u32(&m.b, "len", 2);
  const blobmsg_policy pol[] = {{"len", BLOBMSG_TYPE_INT32}};
  blob_attr* tb[1];
  auto e = m.entries();
  ASSERT_EQ(blobmsg_parse(pol, 1, tb, e.data(), static_cast<int64_t>(e.size())), 0);
  EXPECT_EQ(blobmsg_get_u32(tb[0]), 1u);
  // The second one's name loses its NUL: the parse fails.
  e[16 + 4 + 2 + 3] = 'x';
  EXPECT_EQ(blobmsg_parse(pol, 1, tb, e.data(), static_cast<int64_t>(e.size())), -1);
  // An entry whose name length no slot has is never checked.
  const blobmsg_policy other[] = {{"size", BLOBMSG_TYPE_INT32}};
  // Here tb[0] stays null, because no entry is named "size".
  EXPECT_EQ(blobmsg_parse(other, 1, tb, e.data(), static_cast<int64_t>(e.size())), 0);
  EXPECT_EQ(tb[0], nullptr);
}

TEST(blobmsg, WalkEndsAtAnAttributeThatClaimsMoreThanRemains) {
  msg m;
  blobmsg_add_u32(&m.b, "a", 1);
  blobmsg_add_u32(&m.b, "b", 2);
  auto e = m.entries();
  // Entry "a" takes 12 bytes, so "b" starts at 12. Byte 3 of its head is the low byte of its raw
  // length.
  e[12 + 3] = 0x10;  // "b" claims 16 bytes, 12 remain
  const blobmsg_policy pol[] = {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_INT32}};
  blob_attr* tb[2];
  // blobmsg_parse keeps what it found before the walk stopped, while blobmsg_parse_all returns -1
  // for the same bytes.
  ASSERT_EQ(blobmsg_parse(pol, 2, tb, e.data(), static_cast<int64_t>(e.size())), 0);
  EXPECT_NE(tb[0], nullptr);
  EXPECT_EQ(tb[1], nullptr);
  EXPECT_EQ(blobmsg_parse_all(pol, 2, tb, e.data(), static_cast<int64_t>(e.size())), -1);
}

// Every length field of a valid message off by one either way, negative
// and huge: the parse refuses or ends the walk, and what it returns lies
// within the buffer (the buffer is its exact size under ASan).
TEST(blobmsg, MalformedLengthsStayWithinTheBuffer) {
  // Entry offsets are 0, 16 and 32: path and len take 16 bytes each, fd 20.
  msg m;
  blobmsg_add_string(&m.b, "path", "abc");
  blobmsg_add_u32(&m.b, "len", 9);
  blobmsg_add_u64(&m.b, "fd", 3);
  const auto good = m.entries();
  const blobmsg_policy pol[] = {
      {"path", BLOBMSG_TYPE_STRING}, {"len", BLOBMSG_TYPE_INT32}, {"fd", BLOBMSG_TYPE_INT64}};
  // Offsets of the raw-length (3 bytes) and name-length (2 bytes) fields.
  struct field {
    size_t off;
    int width;
  };
  // Each entry's raw length starts at byte 1, after the type byte; its name length starts at byte
  // 4.
  const field fields[] = {{1, 3}, {4, 2}, {16 + 1, 3}, {16 + 4, 2}, {32 + 1, 3}, {32 + 4, 2}};
  const int64_t deltas[] = {-1, 1, -0x10000, 0x7fffff, -4, 4};
  int refused = 0;
  for (const auto& f : fields) {
    for (int64_t d : deltas) {
      auto e = good;
      uint32_t v = 0;
      // Read the field big-endian, add the delta with wraparound, and write back only the field's
      // width. Example: raw length 0x000010 with -0x10000 becomes 0xffff0010, stored as 0xff0010.
      for (int i = 0; i < f.width; ++i) v = (v << 8) | e[f.off + i];
      v = static_cast<uint32_t>(static_cast<int64_t>(v) + d);
      for (int i = f.width - 1; i >= 0; --i, v >>= 8) e[f.off + i] = static_cast<uint8_t>(v);
      std::vector<uint8_t> exact(e);  // fresh block of the exact size
      blob_attr* tb[3];
      const int rc = blobmsg_parse(pol, 3, tb, exact.data(), static_cast<int64_t>(exact.size()));
      if (rc < 0) {
        ++refused;
        continue;
      }
      for (blob_attr* a : tb) {
        if (!a) continue;
        const auto* p = reinterpret_cast<const uint8_t*>(a);
        ASSERT_GE(p, exact.data());
        ASSERT_LE(p + blob_raw_len(a), exact.data() + exact.size());
        ASSERT_LE(blobmsg_data(a) + blobmsg_data_len(a), exact.data() + exact.size());
        // Any slot that is filled must also pass the per-entry check on its own.
        ASSERT_TRUE(blobmsg_check_attr(a, true));
      }
    }
  }
  // At least one mutation has to be refused, or the loop would also pass on a parse that ignores
  // every length field.
  EXPECT_GT(refused, 0);
  // A region length that is negative or larger than the entries ends nothing
  // badly: negative parses nothing.
  blob_attr* tb[3];
  EXPECT_EQ(blobmsg_parse(pol, 3, tb, good.data(), -8), 0);
  EXPECT_EQ(tb[0], nullptr);
  // A head word with raw length below 4 ends the walk rather than giving a
  // negative payload.
  const std::vector<uint8_t> tiny = unhex_bytes("84000001" "00000000");
  EXPECT_EQ(blob_walk_at(tiny.data(), 8), nullptr);
}

TEST(blobmsg, ParseOfBuildIsIdentityOverRandomMessages) {
  // Fixed seed: every run builds the same 300 messages.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    msg m;
    struct want {
      int type;
      std::string value;
    };
    std::map<std::string, want> wanted;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // The index makes each name unique, and the x's vary the name lengths.
      const std::string name = std::string("k") + std::to_string(i) + std::string(rng() % 9, 'x');
      // Types 3 to 8: binary, string, int64, int32, int16, int8. Type 3 falls to the default case.
      const int type = 3 + static_cast<int>(rng() % 6);
      std::string value;
      switch (type) {
        // Strings carry their final NUL, which the check for type 4 demands.
        case BLOBMSG_TYPE_STRING: value = std::string(rng() % 40, 'a' + static_cast<char>(rng() % 26)) + '\0'; break;
        case BLOBMSG_TYPE_INT64: value.resize(8); break;
        case BLOBMSG_TYPE_INT32: value.resize(4); break;
        case BLOBMSG_TYPE_INT16: value.resize(2); break;
        case BLOBMSG_TYPE_INT8: value.resize(1); break;
        default: value.resize(rng() % 70); break;
      }
      // The bytes of fixed-size integers and binary values are random.
      if (type != BLOBMSG_TYPE_STRING)
        for (char& c : value) c = static_cast<char>(rng());
      ASSERT_EQ(blobmsg_add_field(&m.b, type, name.c_str(), value.data(), static_cast<int>(value.size())), 0);
      wanted[name] = {type, value};
    }
    std::vector<blobmsg_policy> pol;
    // The map iterates in name order, so policy i and slot tb[i] match the i-th name below. The
    // name pointers point into the map's keys, which live until the round ends.
    for (const auto& [k, w] : wanted) pol.push_back({k.c_str(), w.type});
    std::vector<blob_attr*> tb(pol.size() + 1);
    const auto e = m.entries();
    ASSERT_EQ(blobmsg_parse_all(pol.data(), static_cast<int>(pol.size()), tb.data(), e.data(),
                                static_cast<int64_t>(e.size())),
              0);
    size_t i = 0;
    for (const auto& [k, w] : wanted) {
      const blob_attr* a = tb[i++];
      EXPECT_STREQ(blobmsg_name(a), k.c_str());
      EXPECT_EQ(blobmsg_type(a), w.type);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(blobmsg_data(a)), blobmsg_data_len(a)), w.value);
    }
  }
}

TEST(blobmsg, DefaultGrowthRoundsToThe256Grid) {
  blob_buf b{};
  // A blob_buf that is zeroed but not initialised can still grow; 1 means success.
  ASSERT_EQ(blob_buffer_grow(&b, 1), 1);
  EXPECT_EQ(b.buflen, 256);
  ASSERT_EQ(blob_buffer_grow(&b, 256), 1);
  EXPECT_EQ(b.buflen, 768);
  blob_buf_free(&b);
  // Free resets the buffer and its length.
  EXPECT_EQ(b.buf, nullptr);
  EXPECT_EQ(b.buflen, 0);
}

TEST(blobmsg, AppendThatWouldWrapTheLengthFieldFails) {
  msg m;
  // Message head 4 + entry head 4 + empty name area 4: a value of 0xfffff0
  // ends the message at 0xfffffc, the largest padded length.
  std::vector<char> big(0x1000000);
  ASSERT_EQ(blobmsg_add_field(&m.b, BLOBMSG_TYPE_BINARY, "", big.data(), 0xfffff0), 0);
  EXPECT_EQ(blob_raw_len(m.b.head), 0xfffffcu);
  msg m2;
  blobmsg_add_u32(&m2.b, "a", 1);
  const std::string before = m2.bytes();
  // m2 already holds 16 bytes, so 16 + 8 + 0xfffff0 = 0x1000008 would not fit the 24-bit length
  // field.
  EXPECT_EQ(blobmsg_add_field(&m2.b, BLOBMSG_TYPE_BINARY, "", big.data(), 0xfffff0), -1);
  // The value length alone is past the 24-bit range.
  EXPECT_EQ(blobmsg_add_field(&m2.b, BLOBMSG_TYPE_BINARY, "", big.data(), 0x1000000), -1);
  EXPECT_EQ(m2.bytes(), before);  // still the message up to its last entry
}

TEST(blobmsg, ReservedBinaryShrinksToWhatWasFilled) {
  msg m;
  blobmsg_add_u8(&m.b, "a", 1);
  void* value = nullptr;
  blob_attr* e = blobmsg_reserve_binary(&m.b, "data", 100, &value);
  ASSERT_NE(e, nullptr);
  std::memcpy(value, "\x01\x02\x03", 3);
  ASSERT_EQ(blobmsg_set_binary_len(&m.b, e, 3), 0);
  // Entry raw length 0x0f = 12 + 3 filled bytes, and the message head 0x20 = 4 + 12 + 16 (15
  // padded). Both were rewritten by the shrink.
  EXPECT_EQ(hex(m.bytes()), "02000020" "88000009" "0001" "61" "00" "01000000"
                            "8300000f" "0004" "64617461" "0000" "010203" "00");
  EXPECT_EQ(blobmsg_set_binary_len(&m.b, e, 4), -1);  // cannot grow
  blobmsg_add_u8(&m.b, "z", 1);
  EXPECT_EQ(blobmsg_set_binary_len(&m.b, e, 1), -1);  // no longer the last
}

TEST(blobmsg, PrintfAndStringBuffer) {
  msg m;
  // Returns 5, the length of "ab-12".
  EXPECT_EQ(blobmsg_printf(&m.b, "s", "%s-%d", "ab", 12), 5);
  char* s = static_cast<char*>(blobmsg_alloc_string_buffer(&m.b, "t", 2));
  ASSERT_NE(s, nullptr);
  // The realloc returns the pointer to write through, since the text may now be elsewhere; 600
  // bytes leaves room for 599 characters and the NUL.
  s = static_cast<char*>(blobmsg_realloc_string_buffer(&m.b, 600));
  ASSERT_NE(s, nullptr);
  std::memset(s, 'q', 599);
  s[599] = '\0';
  // Finishes the pending string buffer as entry "t".
  ASSERT_EQ(blobmsg_add_string_buffer(&m.b), 0);
  const blobmsg_policy pol[] = {{"s", BLOBMSG_TYPE_STRING}, {"t", BLOBMSG_TYPE_STRING}};
  blob_attr* tb[2];
  const auto e = m.entries();
  ASSERT_EQ(blobmsg_parse_all(pol, 2, tb, e.data(), static_cast<int64_t>(e.size())), 0);
  EXPECT_STREQ(blobmsg_get_string(tb[0]), "ab-12");
  EXPECT_EQ(std::string(blobmsg_get_string(tb[1])), std::string(599, 'q'));
  // The first 16 bytes of entries: raw length 0x0e = 4 + 2 + 1 + NUL + 6 ("ab-12" and its NUL),
  // then 2 bytes of padding.
  EXPECT_EQ(hex(m.bytes()).substr(8, 32), "8400000e" "0001" "73" "00" "61622d3132" "00" "0000");
}

TEST(blobmsg, PlainAttributesNestingAndParse) {
  blob_buf b{};
  // Id 0 and plain blob attributes: no names, and the top byte of each head word is the bare id.
  ASSERT_EQ(blob_buf_init(&b, 0), 0);
  const uint32_t v = 0x04030201;
  blob_put(&b, BLOB_ATTR_INT32, &v, 4);
  void* c = blob_nest_start(&b, BLOB_ATTR_NESTED);
  blob_put(&b, BLOB_ATTR_STRING, "hi", 3);
  ASSERT_EQ(blob_nest_end(&b, c), 0);
  blob_put(&b, BLOB_ATTR_INT8, "\x05\x06", 2);  // wrong length: skipped by the info check
  EXPECT_EQ(hex(blob_buf_msg(&b), blob_buf_msg_len(&b)),
            "00000020" "06000008" "01020304" "0100000c" "03000007" "68690000" "04000006" "05060000");
  // Indexed by attribute id. Only ids 4 and 6 carry a type to check; the nested id 1 has no entry.
  const blob_attr_info info[8] = {{}, {}, {}, {}, {BLOB_ATTR_INT8, 0, 0, nullptr}, {}, {BLOB_ATTR_INT32, 0, 0, nullptr}, {}};
  blob_attr* slots[8];
  // Returns 2 here: the int32 in slot 6 and the nested attribute in slot 1 are kept, while the
  // int8 of length 2 is dropped.
  EXPECT_EQ(blob_parse(b.head, slots, info, 8), 2);
  EXPECT_NE(slots[6], nullptr);
  EXPECT_NE(slots[1], nullptr);
  EXPECT_EQ(slots[4], nullptr);
  blob_attr* copy = blob_memdup(slots[1]);
  EXPECT_TRUE(blob_attr_equal(copy, slots[1]));
  EXPECT_FALSE(blob_attr_equal(copy, slots[6]));
  // Two null attributes count as equal.
  EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
  // blob_memdup's copy is released with os_free.
  os_free(copy);
  blob_buf_free(&b);
}

TEST(blobmsg, ArrayParseAndListCheck) {
  msg m;
  void* arr = blobmsg_open_nested(&m.b, "arr", true);
  blobmsg_add_u32(&m.b, nullptr, 1);
  blobmsg_add_u32(&m.b, nullptr, 2);
  blob_nest_end(&m.b, arr);
  const auto e = m.entries();
  // The array entry itself; the list check looks at its members.
  const auto* list = reinterpret_cast<const blob_attr*>(e.data());
  EXPECT_TRUE(blobmsg_check_attr_list(list, BLOBMSG_TYPE_INT32));
  // Every member is int32, so a list check for int64 fails.
  EXPECT_FALSE(blobmsg_check_attr_list(list, BLOBMSG_TYPE_INT64));
  // Null names: blobmsg_parse_array fills slots by position.
  const blobmsg_policy pos[] = {{nullptr, BLOBMSG_TYPE_INT32}, {nullptr, BLOBMSG_TYPE_INT32}};
  blob_attr* tb[2];
  ASSERT_EQ(blobmsg_parse_array(pos, 2, tb, blobmsg_data(list), blobmsg_data_len(list)), 0);
  EXPECT_EQ(blobmsg_get_u32(tb[0]), 1u);
  EXPECT_EQ(blobmsg_get_u32(tb[1]), 2u);
}

}  // namespace
