// The zqsd benchmark server's split of a write request over hostile bytes:
// when it takes the entries before the data entry from the first part of
// a message, those entries and the data entry are what the parse of the
// whole message gives, and the parts lie within the message. The first
// input byte sets how much of the message the first part holds; the rest
// is the message's entries (a head word of their length goes in front).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libblobmsg/blobmsg.h"
#include "support/zqsd_fast/write_head.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const auto total = static_cast<uint32_t>(4 + ((size - 1 + 3) & ~size_t{3}));
  std::vector<uint8_t> msg(total, 0);
  blob_put_be32(msg.data(), (BLOB_MSG_ID << BLOB_ATTR_ID_SHIFT) | total);
  std::copy(data + 1, data + size, msg.begin() + 4);
  const uint32_t have = std::min<uint32_t>(total, 4 + 4u * data[0]);
  // The first part alone, of its exact size, so that a read past it shows.
  const std::vector<uint8_t> part(msg.begin(), msg.begin() + have);

  WriteHead h{};
  if (!split_write_head(part.data(), have, total, &h)) return 0;
  FUZZ_CHECK(h.data_at >= 4 && h.data_at + 12 <= have && h.value_at == h.data_at + 12,
             "data entry head at %u", h.data_at);
  FUZZ_CHECK(h.value_at + h.value_len <= total && total - (h.value_at + h.value_len) < 4,
             "value of %u at %u in %u bytes", h.value_len, h.value_at, total);

  blob_attr* head[F_COUNT];
  blob_attr* whole[F_COUNT];
  const bool head_ok = blobmsg_parse(kRequestPolicy, F_COUNT, head, part.data() + 4, h.data_at - 4) == 0;
  const bool whole_ok = blobmsg_parse(kRequestPolicy, F_COUNT, whole, msg.data() + 4, total - 4) == 0;
  if (!head_ok || head[F_DATA]) return 0;  // the server takes the whole-message path
  FUZZ_CHECK(whole_ok, "entries accepted in the first part, the whole message refused");
  FUZZ_CHECK(whole[F_DATA] == reinterpret_cast<blob_attr*>(msg.data() + h.data_at), "data entry elsewhere");
  FUZZ_CHECK(blobmsg_data_len(whole[F_DATA]) == h.value_len, "value length %u, whole parse %u", h.value_len,
             blobmsg_data_len(whole[F_DATA]));
  const auto at = [](blob_attr* a, const uint8_t* base) {
    return a ? reinterpret_cast<uint8_t*>(a) - base : -1;
  };
  for (int i = 0; i < F_COUNT; ++i)
    if (i != F_DATA)
      FUZZ_CHECK(at(head[i], part.data()) == at(whole[i], msg.data()), "slot %s differs",
                 kRequestPolicy[i].name);
  return 0;
}
