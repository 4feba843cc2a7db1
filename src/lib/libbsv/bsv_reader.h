// In-process readers of structured records.
//
// A reader attaches to a registered record type by name and receives every
// record of that type that its optional rule filter keeps, into a ring of
// its own; a full ring drops its oldest record, so logging never waits for
// a reader. A type takes BSV_MAX_READERS attachments.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct rbuf;
struct qexpr;
struct bsv_type;
struct bsv_value;

struct bsv_attachment {
  rbuf* ring;
  qexpr* filter;
  std::atomic<int32_t> state;  // 1 receiving, 0 paused
  bsv_type* type;
};

struct bsv_reader {
  bsv_attachment* att;
  bsv_value* dec;
  uint8_t buf[4096];
  uint32_t buf_len;
  uint32_t pos;
};

struct bsv_attach_info_t {
  char name[512];
  int32_t id;
  int32_t endian;
  uint32_t block_size;
};

// "name?bsv_rbuf_size=64k"; err (4096 bytes) gets the reason of a failure.
bsv_attachment* bsv_attach(const char* name, char* err);
// Removes the attachment from its type and frees it (the unlink switch is
// kept for callers; an attachment is always unlinked).
int bsv_detach(bsv_attachment* att, int unlink);
bsv_reader* bsv_open_log();
void bsv_close_log(bsv_reader* r);
// The next record (inside the reader's buffer); its length, 0 when none.
int bsv_read_raw_log(bsv_reader* r, const uint8_t** out);
// The next record as a text line; its length, 0 when none.
int bsv_read_log(bsv_reader* r, int* level, char* text, size_t size);
char* bsv_log_stats_text(bsv_reader* r);  // os_free
int bsv_log_set_filter(bsv_attachment* att, const char* rules);
int bsv_log_filter_drop(bsv_value* dec, const void* rec, size_t len, qexpr* set);
int bsv_attach_resume(bsv_attachment* att);
int bsv_attach_pause(bsv_attachment* att);
int bsv_attach_info(bsv_attachment* att, bsv_attach_info_t* out);
int bsv_reader_known(const void* p);

// For the record sink: hand a record to the type's readers; count them;
// free every attachment of a type (at exit).
void bsv_reader_put(bsv_type* t, const void* rec, size_t len);
uint32_t bsv_reader_count(bsv_type* t);
void bsv_reader_free_all(bsv_type* t);
