// Lets in-process readers attach by name to a registered record type and receive its records.
// bsv_attach builds an attachment with its own ring and enters it in the type's reader table.
// bsv_reader_put, called for each record, copies the record into every unpaused attachment whose
// filter keeps it, and bsv_detach and bsv_reader_free_all take attachments out and free them. The
// log reader wraps an attachment to the "log" type with a decoder and a 4096-byte buffer, which
// bsv_read_raw_log refills from the ring and splits into length-prefixed records. Reader tables
// and filter installation change under bsv_type_mutex().
#define LOG_TAG "bsv"
#include "libbsv/bsv_reader.h"

#include <cstring>
#include <ctime>
#include <new>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/memory/rbuf.h"
#include "libpal/os/os_assert.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "liblog/log2.h"

namespace {

// Frees an attachment made by bsv_attach, including one whose ring could not be made. The
// destructor is run by hand because the object was built by placement new in os_zalloc memory, and
// only then is the memory returned.
void attach_free(bsv_attachment* a) {
  if (!a) return;
  if (a->ring) rbuf_exit(a->ring);
  qexpr_free(a->filter);
  a->~bsv_attachment();
  os_free(a);
}

// Carries the decoder and the record through the single user pointer of qexpr_filter_drop to
// lookup.
struct lookup_arg {
  bsv_value* dec;
  const void* rec;
  size_t len;
};

// Resolves a field name used in a filter rule to that field's value in the current record.
int lookup(const char* name, value2* out, void* user) {
  const auto* a = static_cast<const lookup_arg*>(user);
  return bsv_value_get_by_name(a->dec, a->rec, a->len, name, out);
}

}  // namespace

// Example: "log?bsv_rbuf_size=64k" looks up type "log" and sizes its ring from the query, and a
// name without a query gets the default "1m". The ring is made before the lock is taken, so no
// allocation runs under bsv_type_mutex().
bsv_attachment* bsv_attach(const char* name, char* err) {
  // Callers may pass no error buffer; messages then go to this local one.
  char dummy[4096];
  if (!err) err = dummy;
  err[0] = '\0';
  if (!name) name = "";
  char tname[256];
  str_safecopy_trunc(tname, sizeof tname, name);
  if (char* q = strchr(tname, '?')) *q = '\0';
  bsv_type* t = bsv_type_find(tname);
  if (!t) {
    str_safecopy(err, 4096, "name does not exist");
    return nullptr;
  }
  char* sz = url_get_query_dup(name, "bsv_rbuf_size", "1m");
  uint64_t size = sz ? str_parse_size(sz) : 0;
  os_free(sz);
  // A size that does not parse, or is zero, falls back to 0x100000 bytes. A size above UINT32_MAX
  // is cut to it, because the ring takes a 32-bit size.
  if (size == 0) size = 0x100000;
  if (size > UINT32_MAX) size = UINT32_MAX;
  void* mem = os_zalloc(sizeof(bsv_attachment));
  bsv_attachment* a = mem ? new (mem) bsv_attachment{} : nullptr;
  if (a) a->ring = rbuf_init(static_cast<uint32_t>(size), t->block_size);
  if (!a || !a->ring) {
    attach_free(a);
    str_safecopy(err, 4096, "memory allocation failed");
    return nullptr;
  }
  a->type = t;
  // A new attachment starts receiving (state 1) before it becomes visible in the table.
  a->state.store(1);
  os_mutex_guard g(bsv_type_mutex());
  // Takes the first empty slot, so a slot freed in the middle of the table is reused here.
  for (uint32_t i = 0; i < t->max_readers; ++i) {
    if (!t->reader_tab[i]) {
      t->reader_tab[i] = a;
      t->readers++;
      return a;
    }
  }
  // A reader that cannot be entered in the table would never receive a
  // record: refuse it.
  attach_free(a);
  str_safecopy(err, 4096, "too many readers");
  return nullptr;
}

// The second argument is ignored. Every slot holding att is cleared under the lock before att is
// freed, so bsv_reader_put, which holds the same lock, never reaches this ring after it is freed.
int bsv_detach(bsv_attachment* att, int) {
  if (!att) return -1;
  {
    os_mutex_guard g(bsv_type_mutex());
    bsv_type* t = att->type;
    for (uint32_t i = 0; t && i < t->max_readers; ++i) {
      if (t->reader_tab[i] == att) {
        t->reader_tab[i] = nullptr;
        t->readers--;
      }
    }
  }
  attach_free(att);
  return 0;
}

// Registers the log type, attaches to it with the default ring size and builds a decoder from the
// type's schema and byte order. On any failure, what was made is undone and null is returned.
bsv_reader* bsv_open_log() {
  if (bsv_reg_log() != 0) return nullptr;
  char err[4096];
  bsv_attachment* a = bsv_attach("log", err);
  if (!a) {
    LOG_ERR("bsv_open(log), error: %s\n", err);
    return nullptr;
  }
  auto* r = static_cast<bsv_reader*>(os_zalloc(sizeof(bsv_reader)));
  if (r) r->dec = bsv_value_init(a->type->schema, a->type->endian);
  if (!r || !r->dec) {
    LOG_ERR("bsv_value_init(log) [%s], failed\n", a->type->schema);
    os_free(r);
    bsv_detach(a, 1);
    return nullptr;
  }
  r->att = a;
  return r;
}

// Detaches first, so no further record reaches the ring, then frees the decoder and the reader.
void bsv_close_log(bsv_reader* r) {
  if (!r) return;
  bsv_detach(r->att, 1);
  if (r->dec) bsv_value_exit(r->dec);
  os_free(r);
}

// Returns a pointer into r->buf that stays valid until the next call. Each buffered record is a
// 2-byte length in host order followed by that many bytes. Example: with buf_len 20 and a first
// length of 6, the record is bytes 2..7 and pos becomes 8. A second length of 10 ends exactly at
// 20 and sets pos to 20, and the next call finds fewer than 2 bytes left and refills.
int bsv_read_raw_log(bsv_reader* r, const uint8_t** out) {
  CHK_ASSERT(r != NULL, -1);
  if (r->pos + 2 > r->buf_len) {
    r->pos = r->buf_len = 0;
    const int n = rbuf_read_recs(r->att->ring, r->buf, sizeof r->buf);
    // A result of 0 (ring empty) or a negative result from the ring is handed back unchanged.
    if (n <= 0) return n;
    r->buf_len = static_cast<uint32_t>(n);
  }
  uint16_t vlen;
  memcpy(&vlen, r->buf + r->pos, 2);
  CHK_ASSERT(vlen != 0, -1);
  // A length running past the filled bytes leaves the buffer unsplittable, so the buffer is
  // dropped whole and -1 returned.
  if (r->pos + 2u + vlen > r->buf_len) {
    r->pos = r->buf_len = 0;
    return -1;
  }
  *out = r->buf + r->pos + 2;
  r->pos += 2u + vlen;
  return vlen;
}

// Formats one record as local time with milliseconds, level name, pid, thread name, tag, function
// and message, and returns the result of str_sprintf_s, or 0 or -1 from reading. Example: usec
// 123456 prints as .123.
int bsv_read_log(bsv_reader* r, int* level, char* text, size_t size) {
  CHK_ASSERT(r != NULL, -1);
  CHK_ASSERT(level != NULL, -1);
  const uint8_t* rec = nullptr;
  const int n = bsv_read_raw_log(r, &rec);
  if (n <= 0) return n;
  bsv_log_info li;
  if (bsv_log_unpack_rec(rec, static_cast<size_t>(n), r->dec, &li) != 0) return -1;
  *level = li.level;
  const time_t sec = static_cast<time_t>(li.sec);
  struct tm tm {};
  localtime_r(&sec, &tm);
  return str_sprintf_s(text, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %d --- [%s] %s %s(): %s",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(li.usec / 1000), log_level_to_uname(li.level), static_cast<int>(li.pid),
                       li.tid_name, li.tag, li.func, li.msg);
}

// Returns the ring's counters as name=value lines, in a string the caller frees with os_free.
char* bsv_log_stats_text(bsv_reader* r) {
  CHK_ASSERT(r != NULL, nullptr);
  rbuf_stats s{};
  rbuf_get_stats(r->att->ring, &s);
  str_buf* b = str_buf_new();
  if (!b) return nullptr;
  str_buf_printf(b, "write_byte=%lli\nread_byte=%lli\ndrop_byte=%lli\nwrite_count=%lli\nread_count=%lli\ndrop_count=%lli\n",
                 static_cast<long long>(s.write_bytes), static_cast<long long>(s.read_bytes),
                 static_cast<long long>(s.drop_bytes), static_cast<long long>(s.write_count),
                 static_cast<long long>(s.read_count), static_cast<long long>(s.drop_count));
  return str_buf_detach_dup(b);
}

// The filter object is made once, outside the lock, and published under bsv_type_mutex() so
// bsv_reader_put sees either no filter or a whole one. Later calls reload rules into the same
// object; a load error is logged and its code returned.
int bsv_log_set_filter(bsv_attachment* att, const char* rules) {
  CHK_ASSERT(att != NULL, -1);
  if (!att->filter) {
    qexpr* f = qexpr_new(nullptr);
    if (!f) return -1;
    os_mutex_guard g(bsv_type_mutex());
    att->filter = f;
  }
  char err[QPARSER_ERR_SIZE];
  const int rc = qexpr_load_str(att->filter, rules, err);
  if (rc != 0) LOG_ERR("filter error: %s\n", err);
  return rc;
}

// bsv_reader_put skips the record when this returns 1.
int bsv_log_filter_drop(bsv_value* dec, const void* rec, size_t len, qexpr* set) {
  lookup_arg a{dec, rec, len};
  return qexpr_filter_drop(set, lookup, &a);
}

int bsv_attach_resume(bsv_attachment* att) {
  CHK_ASSERT(att != NULL, -1);
  att->state.store(1);
  return 0;
}

// state is atomic, so bsv_reader_put, running under the registry lock, sees a pause without this
// call taking that lock.
int bsv_attach_pause(bsv_attachment* att) {
  CHK_ASSERT(att != NULL, -1);
  att->state.store(0);
  return 0;
}

int bsv_attach_info(bsv_attachment* att, bsv_attach_info_t* out) {
  CHK_ASSERT(att != NULL && out != NULL, -1);
  str_safecopy(out->name, sizeof out->name, att->type->name);
  out->id = att->type->id;
  out->endian = att->type->endian;
  out->block_size = att->type->block_size;
  return 0;
}

// Returns 0 when p is an attachment in any registered type's table, and -1 otherwise or for null.
// The scan holds the registry lock so no table changes during it.
int bsv_reader_known(const void* p) {
  if (!p) return -1;
  os_mutex_guard g(bsv_type_mutex());
  for (int s = 0; s < BSV_TYPE_SLOTS; ++s) {
    bsv_type* t = bsv_type_slot(s);
    for (uint32_t i = 0; t && i < t->max_readers; ++i)
      if (t->reader_tab[i] == p) return 0;
  }
  return -1;
}

void bsv_reader_put(bsv_type* t, const void* rec, size_t len) {
  // Returns at once when nothing is attached, without taking the lock.
  if (!t || !t->readers) return;
  // A filter that logs (a rule on an unknown field) makes a record of its
  // own while this thread holds the registry lock and the filter's lock:
  // such a nested record is dropped instead of deadlocking.
  thread_local bool t_putting = false;
  if (t_putting) return;
  t_putting = true;
  // Clears the flag on every path out of this function.
  struct reset {
    ~reset() { t_putting = false; }
  } reset_guard;
  // The lock also serializes use of the type's shared decoder t->dec, which every filter reads
  // fields through.
  os_mutex_guard g(bsv_type_mutex());
  uint32_t seen = 0;
  // Stops once t->readers attachments have been seen, so empty trailing slots are not scanned.
  // Example: with 2 readers in slots 0 and 3 of 8, the loop ends after slot 3.
  for (uint32_t i = 0; i < t->max_readers && seen < t->readers; ++i) {
    bsv_attachment* a = t->reader_tab[i];
    if (!a) continue;
    ++seen;
    // A paused attachment keeps its slot but receives nothing.
    if (a->state.load() == 0) continue;
    // A filter without rules keeps every record.
    if (a->filter && qexpr_has_rules(a->filter) && bsv_log_filter_drop(t->dec, rec, len, a->filter) == 1) continue;
    rbuf_write(a->ring, rec, static_cast<uint32_t>(len));
  }
}

uint32_t bsv_reader_count(bsv_type* t) { return t ? t->readers : 0; }

// Frees every attachment of the type, walking all slots, and resets the count to zero.
void bsv_reader_free_all(bsv_type* t) {
  if (!t || !t->reader_tab) return;
  os_mutex_guard g(bsv_type_mutex());
  for (uint32_t i = 0; i < t->max_readers; ++i) {
    attach_free(t->reader_tab[i]);
    t->reader_tab[i] = nullptr;
  }
  t->readers = 0;
}
