// The zqsd message codec's parsers over hostile bytes: the reply policies,
// the positional and the plain-attribute parsers and the list check. What
// they return lies within the input, passes the entry check, and survives
// a rebuild unchanged. The input is a reply's entries.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libblobmsg/blobmsg.h"

namespace {

// There is one slot per row in tb and again. kCount is taken from the array, so a row added here
// is parsed, checked, rebuilt and compared with no other change.
const blobmsg_policy kPolicy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64},
    {"len", BLOBMSG_TYPE_INT32},   {"data", BLOBMSG_TYPE_BINARY},      {"flags", BLOBMSG_TYPE_INT16},
    {"b", BLOBMSG_TYPE_INT8},      {"t", BLOBMSG_TYPE_TABLE},          {"a", BLOBMSG_TYPE_ARRAY},
    {"any", BLOBMSG_TYPE_UNSPEC},  {nullptr, BLOBMSG_TYPE_INT32},
};
constexpr int kCount = sizeof kPolicy / sizeof kPolicy[0];

// The order of the && matters: the four header bytes must lie inside [lo, hi) before blob_raw_len
// reads the length from them, and then the whole entry must end by hi.
void check_within(const blob_attr* a, const uint8_t* lo, const uint8_t* hi, const char* what) {
  const auto* p = reinterpret_cast<const uint8_t*>(a);
  FUZZ_CHECK(p >= lo && p + 4 <= hi && p + blob_raw_len(a) <= hi, "%s: entry outside the input", what);
}

// named is true for the policy parser's slots and false for the positional ones. Beyond the entry
// itself, the value that blobmsg_data points at must lie in the input for its whole data length.
void check_entry(const blob_attr* a, const uint8_t* lo, const uint8_t* hi, bool named, const char* what) {
  check_within(a, lo, hi, what);
  FUZZ_CHECK(blobmsg_check_attr(a, named), "%s: slot filled with an entry that fails the check", what);
  const uint8_t* v = blobmsg_data(a);
  FUZZ_CHECK(v >= lo && v + blobmsg_data_len(a) <= hi, "%s: value outside the input", what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size, so that a read past it is caught.
  const std::vector<uint8_t> in(data, data + size);
  const uint8_t* lo = in.data();
  const uint8_t* hi = lo + in.size();
  const auto len = static_cast<int64_t>(in.size());

  blob_attr* tb[kCount];
  // Only a parse that returns 0 is rebuilt, and each filled slot must hold an entry of the input
  // named as its row.
  if (blobmsg_parse(kPolicy, kCount, tb, lo, len) == 0) {
    blob_buf b{};
    FUZZ_CHECK(blob_buf_init(&b, BLOB_MSG_ID) == 0, "init");
    for (int i = 0; i < kCount; ++i) {
      if (!tb[i]) continue;
      check_entry(tb[i], lo, hi, true, kPolicy[i].name);
      FUZZ_CHECK(strcmp(blobmsg_name(tb[i]), kPolicy[i].name) == 0, "slot %s holds %s", kPolicy[i].name,
                 blobmsg_name(tb[i]));
      blobmsg_add_field(&b, blobmsg_type(tb[i]), blobmsg_name(tb[i]), blobmsg_data(tb[i]),
                        static_cast<int>(blobmsg_data_len(tb[i])));
      // The result of the list check is not used. The call is there so that a read outside a table
      // or array value is caught.
      if (blobmsg_type(tb[i]) == BLOBMSG_TYPE_TABLE || blobmsg_type(tb[i]) == BLOBMSG_TYPE_ARRAY)
        blobmsg_check_attr_list(tb[i], BLOBMSG_TYPE_INT32);
    }
    // The rebuilt message parses to the same values.
    blob_attr* again[kCount];
    // The first four bytes of the built message are the buffer's own header. Skipping them leaves
    // the entries alone, in the same form as the input.
    const std::vector<uint8_t> msg(static_cast<const uint8_t*>(blob_buf_msg(&b)) + 4,
                                   static_cast<const uint8_t*>(blob_buf_msg(&b)) + blob_buf_msg_len(&b));
    FUZZ_CHECK(blobmsg_parse(kPolicy, kCount, again, msg.data(), static_cast<int64_t>(msg.size())) == 0,
               "rebuilt message refused");
    for (int i = 0; i < kCount; ++i) {
      // A slot must be filled in both parses or in neither. For filled slots the values are
      // compared byte for byte; the names were already checked before each add.
      FUZZ_CHECK(!tb[i] == !again[i], "slot %d lost or gained in the rebuild", i);
      if (!tb[i]) continue;
      FUZZ_CHECK(blobmsg_data_len(tb[i]) == blobmsg_data_len(again[i]) &&
                     memcmp(blobmsg_data(tb[i]), blobmsg_data(again[i]), blobmsg_data_len(tb[i])) == 0,
                 "slot %d changed in the rebuild", i);
    }
    blob_buf_free(&b);
  }

  const blobmsg_policy pos[] = {{nullptr, BLOBMSG_TYPE_UNSPEC}, {nullptr, BLOBMSG_TYPE_STRING},
                                {nullptr, BLOBMSG_TYPE_INT64}};
  blob_attr* pt[3];
  if (blobmsg_parse_array(pos, 3, pt, lo, len) == 0)
    for (blob_attr* a : pt)
      if (a) check_entry(a, lo, hi, false, "array slot");

  // The whole input as one container attribute, its length cut to the input.
  if (in.size() >= 4) {
    std::vector<uint8_t> c(in);
    // The length bits are cut to the input size (and to 0xffffff) and rounded down to a multiple
    // of four, with the other header bits kept. A 10-byte input whose header gives 32 gets 10,
    // then 8.
    const uint32_t raw = std::min<uint32_t>(blob_get_be32(c.data()) & BLOB_ATTR_LEN_MASK,
                                            static_cast<uint32_t>(std::min<size_t>(c.size(), 0xffffff)));
    blob_put_be32(c.data(), (blob_get_be32(c.data()) & ~BLOB_ATTR_LEN_MASK) | (raw & ~3u));
    const auto* container = reinterpret_cast<const blob_attr*>(c.data());
    // Ids 0 and 1 have no entry, and ids 2 to 7 each name the plain type to check.
    const blob_attr_info info[8] = {{},
                                    {},
                                    {BLOB_ATTR_BINARY, 0, 16, nullptr},
                                    {BLOB_ATTR_STRING, 0, 0, nullptr},
                                    {BLOB_ATTR_INT8, 0, 0, nullptr},
                                    {BLOB_ATTR_INT16, 0, 0, nullptr},
                                    {BLOB_ATTR_INT32, 0, 0, nullptr},
                                    {BLOB_ATTR_INT64, 0, 0, nullptr}};
    blob_attr* slots[8];
    const int n = blob_parse(container, slots, info, 8);
    FUZZ_CHECK(n >= 0 && n <= 8, "blob_parse counted %d ids", n);
    // The slots point into the copy c, so they are bounded by c rather than by in.
    for (blob_attr* a : slots)
      if (a) check_within(a, c.data(), c.data() + c.size(), "plain slot");
    if (blob_raw_len(container) >= 4) blobmsg_check_attr_list(container, BLOBMSG_TYPE_STRING);
  }
  return 0;
}
