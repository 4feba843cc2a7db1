// mpcap: a small writer of classic pcap capture files (microsecond
// timestamps), written in one byte order throughout.
#pragma once

#include <cstdint>
#include <cstdio>

struct mpcap_dead {
  uint8_t hdr[24];  // the global header in the file's byte order
  int32_t swap;     // packet headers differ from the host's order
  int32_t big_endian;
};

struct mpcap_dump {
  mpcap_dead* dead;
  int32_t kind;  // 0 file
  FILE* fp;
  uint64_t w1, w2;
  char* path;
};

struct mpcap_pkthdr {
  uint32_t sec, usec, caplen, len;
};

mpcap_dead* pcap_open_dead(uint32_t linktype, uint32_t snaplen, int big_endian);
void mpcap_dead_free(mpcap_dead* d);
// Creates or truncates the file and writes the global header.
mpcap_dump* pcap_dump_open(mpcap_dead* d, const char* path);
// Appends to a file whose global header matches (magic, byte order,
// version, link type); a missing, empty or different file is started anew.
mpcap_dump* mpcap_dump_open_append(mpcap_dead* d, const char* path);
int mpcap_write(mpcap_dump* p, const mpcap_pkthdr* h, const void* data);
int mpcap_dump_flush(mpcap_dump* p);
int mpcap_dump_reset(mpcap_dump* p);
int mpcap_dump_release(mpcap_dump* p);
void mpcap_dump_close(mpcap_dump* p);
// Once the file reaches max_size, keeps roughly its newest half, cut at a
// packet boundary; the file is rewritten through a temporary file.
void pcap_dump_set_fsize(mpcap_dump* p, uint64_t max_size);
