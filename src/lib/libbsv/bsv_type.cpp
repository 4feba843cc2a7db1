// Holds the built-in record schemas, a fixed registry of BSV_TYPE_SLOTS type pointers, the one
// lock guarding reader tables, and the id-to-name tables of the packet header. Built-in ids are
// looked up in kBuiltins to give a schema, a byte order or a fresh decoder. Slots are claimed and
// emptied with atomic operations, so bsv_type_find takes no lock. The lock itself is created
// lazily by bsv_type_mutex() and freed by bsv_type_clear, and the name tables are sorted once, on
// the first id-to-name call.
#define LOG_TAG "bsv"
#include "libbsv/bsv_type.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_value.h"
#include "libpal/basic/val_name.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_num.h"

namespace {

const char kLogSchema[] = "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
const char kLog3Schema[] =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str";
const char kHeadSchema[] = "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str";

struct builtin {
  int id;
  const char* schema;
  int endian;
};
// Ids 1 and 2 share the log schema and differ only in byte order, as do 5 and 6 with the header
// schema; 0 is little-endian and 1 big-endian.
const builtin kBuiltins[] = {
    {1, kLogSchema, 0}, {2, kLogSchema, 1}, {3, kLog3Schema, 0}, {5, kHeadSchema, 0}, {6, kHeadSchema, 1},
};

const builtin* find_builtin(int id) {
  for (const auto& b : kBuiltins)
    if (b.id == id) return &b;
  return nullptr;
}

std::atomic<bsv_type*> g_slots[BSV_TYPE_SLOTS];
std::atomic<os_mutex*> g_mutex{nullptr};
std::mutex g_mutex_init;

pl_val_name g_apps[] = {{1, "zqsd"},   {2, "zqcli"},  {3, "zqlog"},  {4, "zqmon"},  {5, "zqproxy"}, {6, "zqimg"},
                        {7, "zqhash"}, {8, "zqscan"}, {9, "zqsync"}, {10, "zqview"}, {11, "zqdd"}};
pl_val_name g_oses[] = {{1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"}};
pl_val_name g_arches[] = {{1, "x86"},   {2, "x64"},          {10, "arm64"},       {12, "armv4tl"},
                          {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"}};
std::once_flag g_sorted;

// All three tables are sorted on the first call to any of the id-to-name functions, before any
// lookup uses them. A null text looks up id 0.
template <size_t N>
const char* id_name(const char* text, pl_val_name (&tab)[N]) {
  std::call_once(g_sorted, [] {
    pl_val_name_sort(g_apps, static_cast<int>(std::size(g_apps)));
    pl_val_name_sort(g_oses, static_cast<int>(std::size(g_oses)));
    pl_val_name_sort(g_arches, static_cast<int>(std::size(g_arches)));
  });
  return pl_val2name_imp(str_atoi(text ? text : "0"), tab, static_cast<int>(N), 1);
}

}  // namespace

const char* bsv_type_schema(int id) {
  const builtin* b = find_builtin(id);
  return b ? b->schema : nullptr;
}

bsv_value* bsv_type_open_value(int id) {
  const builtin* b = find_builtin(id);
  if (!b) {
    LOG_ERR("type=%d error: not found\n", id);
    return nullptr;
  }
  return bsv_value_init(b->schema, b->endian);
}

int bsv_type_get_os_endian(int id) {
  const builtin* b = find_builtin(id);
  if (!b) {
    LOG_ERR("type=%d error: not found\n", id);
    return 0;
  }
  return b->endian;
}

// Compares whole names; the first matching slot wins.
bsv_type* bsv_type_find(const char* name) {
  if (!name) return nullptr;
  for (auto& s : g_slots) {
    bsv_type* t = s.load();
    if (t && strcmp(t->name, name) == 0) return t;
  }
  return nullptr;
}

bsv_type* bsv_type_slot(int i) { return i >= 0 && i < BSV_TYPE_SLOTS ? g_slots[i].load() : nullptr; }

// Uses double-checked creation: the fast path reads the atomic pointer, and g_mutex_init lets only
// one thread store a new mutex. If os_mutex_new fails the result is null, and the next call tries
// again.
os_mutex* bsv_type_mutex() {
  os_mutex* m = g_mutex.load();
  if (m) return m;
  std::lock_guard<std::mutex> g(g_mutex_init);
  if (!g_mutex.load()) g_mutex.store(os_mutex_new());
  return g_mutex.load();
}

// Claims the first empty slot with compare-and-swap, so two registering threads never take the
// same slot. Fails when the mutex cannot be made or all 8 slots are full; a type registered twice
// holds two slots.
int bsv_type_register(bsv_type* type) {
  if (!bsv_type_mutex()) return -1;
  for (auto& s : g_slots) {
    bsv_type* expected = nullptr;
    if (s.compare_exchange_strong(expected, type)) return 0;
  }
  return -1;
}

// Empties each slot with exchange, so each registered pointer reaches free_type once. The mutex is
// freed last, and a later bsv_type_mutex() call makes a new one.
void bsv_type_clear(void (*free_type)(bsv_type*)) {
  for (auto& s : g_slots) {
    bsv_type* t = s.exchange(nullptr);
    if (t && free_type) free_type(t);
  }
  std::lock_guard<std::mutex> g(g_mutex_init);
  os_mutex_free(g_mutex.exchange(nullptr));
}

// Unknown names and null both give 0.
int bsv_app_name_2_id(const char* name) {
  if (!name) return 0;
  const int v = pl_name2val(name, g_apps, static_cast<int>(std::size(g_apps)));
  return v < 0 ? 0 : v;
}

const char* bsv_app_id_2_name(const char* text) { return id_name(text, g_apps); }
const char* bsv_os_id_2_name(const char* text) { return id_name(text, g_oses); }
const char* bsv_arch_id_2_name(const char* text) { return id_name(text, g_arches); }
