// Record types: the built-in schemas, the registry of types that readers
// attach to, and the identification tables of the packet header.
#pragma once

#include <cstdint>

struct bsv_value;
struct bsv_attachment;
struct os_mutex;

constexpr int BSV_TYPE_SLOTS = 8;
constexpr uint32_t BSV_MAX_READERS = 8;
constexpr int BSV_LOG_TYPE = 2;
constexpr uint32_t BSV_LOG_BLOCK = 1472;

struct bsv_type {
  char name[32];
  const char* schema;
  int32_t id;
  int32_t endian;  // 1 big-endian, 0 little-endian
  uint32_t block_size;
  uint32_t max_readers;
  uint32_t readers;
  bsv_attachment** reader_tab;
  bsv_value* dec;  // reads the fields that reader filters name
};

// The schema text of a built-in type, or null.
const char* bsv_type_schema(int id);
// A decoder for a built-in type (1, 2, 3, 5, 6), or null.
bsv_value* bsv_type_open_value(int id);
// 1 big-endian, 0 little-endian; 0 with an error for an unknown id.
int bsv_type_get_os_endian(int id);

// The registry (slots read and written atomically; reader tables under
// bsv_type_mutex()).
bsv_type* bsv_type_find(const char* name);
bsv_type* bsv_type_slot(int i);
// Registers the type in the first free slot; 0 or -1.
int bsv_type_register(bsv_type* type);
os_mutex* bsv_type_mutex();
// Empties every slot and frees the mutex; the types are the caller's.
void bsv_type_clear(void (*free_type)(bsv_type*));

int bsv_app_name_2_id(const char* name);
const char* bsv_app_id_2_name(const char* text);
const char* bsv_os_id_2_name(const char* text);
const char* bsv_arch_id_2_name(const char* text);
