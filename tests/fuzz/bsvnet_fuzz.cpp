// Received structured-record packets: checking and decoding stay inside the
// packet, whatever its bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The comma expression makes fuzz_init run once, on the first input. head and log below are
  // likewise opened once and reused for every input.
  static bool once = (fuzz_init(), true);
  (void)once;
  static bsv_value* head = bsv_type_open_value(6);
  static bsv_value* log = bsv_type_open_value(2);
  std::vector<uint8_t> pkt(data, data + size);
  // A negative type means the packet is not one to decode, and a failed head decode also ends the
  // run, so only accepted heads are checked.
  if (bsv_parse_net_type(pkt.data(), pkt.size()) < 0) return 0;
  bsv_net_info info;
  if (bsv_net_decode_head(pkt.data(), pkt.size(), head, &info) != 0) return 0;
  const uint8_t* end = pkt.data() + pkt.size();
  FUZZ_CHECK(info.data >= pkt.data() && info.data + info.data_len <= end, "data outside the packet");
  // The host name must have a terminating NUL between its start and the end of the packet.
  FUZZ_CHECK(memchr(info.hostname, 0, static_cast<size_t>(end - reinterpret_cast<const uint8_t*>(info.hostname))),
             "host name not terminated");
  bsv_log_info li;
  bsv_log_unpack_rec(info.data, info.data_len, log, &li);
  // Each unpacked field is either empty or starts inside the record data, with a NUL before the
  // data ends.
  for (const char* t : {li.tag, li.tid_name, li.file, li.line, li.func, li.msg}) {
    const bool inside = reinterpret_cast<const uint8_t*>(t) >= info.data &&
                        reinterpret_cast<const uint8_t*>(t) < info.data + info.data_len;
    FUZZ_CHECK(t[0] == '\0' || (inside && memchr(t, 0, static_cast<size_t>(info.data + info.data_len -
                                                                           reinterpret_cast<const uint8_t*>(t)))),
               "text outside the record");
  }
  return 0;
}
