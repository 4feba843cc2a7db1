// Writes records of a built-in type into pcap files. A handle joins a decoder for the type, a dead
// capture handle whose link type is derived from the type id and whose byte order is the type's,
// and a dump opened new or for appending. Each record becomes one packet: its first two fields
// give the timestamp, and the bytes after them give the packet data. When construction fails,
// whatever was built is freed through bsvf_pcap_free.
#define LOG_TAG "bsv"
#include "libbsvf/bsvf_pcap.h"

#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "libpal/env/malloc.h"
#include "libpal/mpcap/mpcap.h"
#include "libpal/os/os_assert.h"

// Types 1 to 15 map to link types 147 to 161; for example, type 2 gives 148.
int bsvf_type_2_dlt(int type) {
  if (type < 1 || type > 15) {
    LOG_ERR("type=%d error\n", type);
    return -1;
  }
  return 146 + type;
}

bsvf_pcap* bsvf_pcap_create_imp(const char* path, int append, int type) {
  const int dlt = bsvf_type_2_dlt(type);
  if (dlt < 0) return nullptr;
  auto* h = static_cast<bsvf_pcap*>(os_zalloc(sizeof(bsvf_pcap)));
  if (!h) return nullptr;
  h->dec = bsv_type_open_value(type);
  if (!h->dec) {
    LOG_DBG("bsv_value_init_form_type failed.\n");
    bsvf_pcap_free(h);
    return nullptr;
  }
  h->dead = pcap_open_dead(static_cast<uint32_t>(dlt), 0x10000, bsv_type_get_os_endian(type));
  if (!h->dead) {
    LOG_DBG("pcap_open_dead failed.\n");
    bsvf_pcap_free(h);
    return nullptr;
  }
  h->dump = append ? mpcap_dump_open_append(h->dead, path) : pcap_dump_open(h->dead, path);
  if (!h->dump) {
    LOG_DBG("pcap_dump_open failed.\n");
    bsvf_pcap_free(h);
    return nullptr;
  }
  return h;
}

bsvf_pcap* bsvf_pcap_create(const char* path, int type) { return bsvf_pcap_create_imp(path, 0, type); }
bsvf_pcap* bsvf_pcap_append(const char* path, int type) { return bsvf_pcap_create_imp(path, 1, type); }

// The 12 bytes skipped are the leading sec (u64) and usec (u32) fields of the built-in schemas,
// which become the packet time; the seconds are cut to 32 bits. Example: a 60-byte record gives
// caplen and len 48. A zero length writes an empty header with no data.
int bsvf_pcap_write(bsvf_pcap* h, const void* rec, size_t len) {
  CHK_ASSERT(h != NULL, -1);
  mpcap_pkthdr ph{};
  if (len == 0) return mpcap_write(h->dump, &ph, nullptr);
  CHK_ASSERT(len > 12, -1);
  ph.sec = static_cast<uint32_t>(bsv_value_get_u64(h->dec, rec, len, 0));
  ph.usec = bsv_value_get_u32(h->dec, rec, len, 1);
  ph.caplen = ph.len = static_cast<uint32_t>(len - 12);
  return mpcap_write(h->dump, &ph, static_cast<const uint8_t*>(rec) + 12);
}

void bsvf_pcap_set_fsize(bsvf_pcap* h, uint64_t max_size) {
  if (h) pcap_dump_set_fsize(h->dump, max_size);
}
int bsvf_pcap_flush(bsvf_pcap* h) { return h ? mpcap_dump_flush(h->dump) : -1; }
int bsvf_pcap_reset(bsvf_pcap* h) { return h ? mpcap_dump_reset(h->dump) : -1; }
int bsvf_pcap_release(bsvf_pcap* h) { return h ? mpcap_dump_release(h->dump) : -1; }

void bsvf_pcap_free(bsvf_pcap* h) {
  if (!h) return;
  if (h->dec) bsv_value_exit(h->dec);
  mpcap_dump_close(h->dump);
  mpcap_dead_free(h->dead);
  os_free(h);
}
