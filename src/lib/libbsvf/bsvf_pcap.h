// Structured records written as packets of a pcap capture file: the link
// type is one of the user link types (146 + record type), a packet is the
// record without its 12 bytes of time, which the packet header carries.
#pragma once

#include <cstddef>
#include <cstdint>

struct mpcap_dead;
struct mpcap_dump;
struct bsv_value;

struct bsvf_pcap {
  mpcap_dead* dead;
  mpcap_dump* dump;
  bsv_value* dec;
};

// 146 + type for types 1 to 15, else -1.
int bsvf_type_2_dlt(int type);
bsvf_pcap* bsvf_pcap_create_imp(const char* path, int append, int type);
bsvf_pcap* bsvf_pcap_create(const char* path, int type);
bsvf_pcap* bsvf_pcap_append(const char* path, int type);
int bsvf_pcap_write(bsvf_pcap* h, const void* rec, size_t len);
void bsvf_pcap_set_fsize(bsvf_pcap* h, uint64_t max_size);
int bsvf_pcap_flush(bsvf_pcap* h);
int bsvf_pcap_reset(bsvf_pcap* h);
int bsvf_pcap_release(bsvf_pcap* h);
void bsvf_pcap_free(bsvf_pcap* h);

// Registers pcap log files with the logger (liblog/log_out.h): a log file
// named *.pcap then holds the "log" records of its logger's messages. A
// program calls it at its start. Returns 0.
int bsvf_log_register();
