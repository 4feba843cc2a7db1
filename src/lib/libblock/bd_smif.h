// The image driver's back ends: one table of libyal functions per library
// (libvmdk, libvhdi, libewf, libsmraw, libqcow), a small registry that
// picks a table by file name, and the EWF creation settings read from a
// device name.
//
// Every libyal handle and error object is an opaque intptr_t, so one set of
// function types fits all five libraries; a null field means the back end
// lacks the operation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/comm/verr.h"

using yal_h = intptr_t;    // a libyal handle or file object
using yal_err = intptr_t;  // a libyal error object

enum : int32_t { SMIF_VMDK = 1, SMIF_VHDI = 2, SMIF_EWF = 3, SMIF_SMRAW = 4, SMIF_QCOW = 5 };

struct bd_smif_ops {
  int32_t kind;
  const char* name;
  const char* patterns;  // glob patterns separated by ';'
  const char* (*get_version)();
  int (*error_sprint)(yal_err* err, char* text, size_t size);
  int (*error_backtrace_sprint)(yal_err* err, char* text, size_t size);
  void (*error_free)(yal_err** err);
  int (*handle_initialize)(yal_h** h, yal_err** err);
  int (*handle_free)(yal_h** h, yal_err** err);
  int (*glob_by_name)(const char* name, size_t len, char*** names, int* count, yal_err** err);
  int (*glob)(const char* name, size_t len, uint8_t format, char*** names, int* count, yal_err** err);
  int (*glob_free)(char** names, int count, yal_err** err);
  int (*open)(yal_h* h, const char* name, int flags, yal_err** err);
  int (*open_files)(yal_h* h, char* const names[], int count, int flags, yal_err** err);
  int (*open_extent_data_files)(yal_h* h, yal_err** err);
  int (*close)(yal_h* h, yal_err** err);
  int (*set_extent_data_files_path)(yal_h* h, const char* path, size_t len, yal_err** err);
  int (*get_bytes_per_sector)(yal_h* h, uint32_t* size, yal_err** err);
  int (*get_media_size)(yal_h* h, uint64_t* size, yal_err** err);
  ssize_t (*read_buffer_at_offset)(yal_h* h, void* buf, size_t len, int64_t offset, yal_err** err);
  ssize_t (*write_buffer_at_offset)(yal_h* h, const void* buf, size_t len, int64_t offset, yal_err** err);
  int (*set_media_size)(yal_h* h, uint64_t size, yal_err** err);
  ssize_t (*write_finalize)(yal_h* h, yal_err** err);
  int (*get_utf8_header_value)(yal_h* h, const uint8_t* id, size_t id_len, uint8_t* val, size_t size,
                               yal_err** err);
  int (*set_utf8_header_value)(yal_h* h, const uint8_t* id, size_t id_len, const uint8_t* val, size_t len,
                               yal_err** err);
  int (*get_utf8_hash_value)(yal_h* h, const uint8_t* id, size_t id_len, uint8_t* val, size_t size,
                             yal_err** err);
  int (*set_utf8_hash_value)(yal_h* h, const uint8_t* id, size_t id_len, const uint8_t* val, size_t len,
                             yal_err** err);
  int (*set_maximum_segment_size)(yal_h* h, uint64_t size, yal_err** err);
  int (*get_offset)(yal_h* h, int64_t* offset, yal_err** err);
  int (*set_bytes_per_sector)(yal_h* h, uint32_t size, yal_err** err);
  int (*set_compression_method)(yal_h* h, uint16_t method, yal_err** err);
  int (*set_compression_values)(yal_h* h, int8_t level, uint8_t flags, yal_err** err);
  int (*set_format)(yal_h* h, uint8_t format, yal_err** err);
  int (*get_sectors_per_chunk)(yal_h* h, uint32_t* count, yal_err** err);
};

// Fills the five tables and registers them (vmdk, vhdi, ewf, smraw, qcow).
// 0; run once, before any device is opened.
int libyal_smif_init();

// The registry: 8 slots. register: 0, or -1 when all are taken. find: the
// last registered back end whose patterns match the path (ASCII case
// ignored), or null. names: the registered names, last first, each followed
// by a blank.
int smif_ops_register(const bd_smif_ops* ops);
const bd_smif_ops* smif_ops_find(const char* path);
char* smif_ops_names(char* buf, size_t size);

// Case metadata of a new EWF image: query key and header value name.
struct smif_header_key {
  const char* key;
  const char* header;
};
extern const smif_header_key smif_header_keys[7];

// What a device name asks of a new EWF image.
struct smif_ewf_param {
  int32_t pack_level;  // 0, 1 or 2
  // The case metadata, in smif_header_keys' order; "" when absent.
  char headers[7][1024];
};

// Reads the query keys of name into p. 0, or -1 with errp filled when a
// value is out of range.
int smif_ewf_param_read(const char* name, smif_ewf_param* p, errp_rec* errp);

// The segment names of a new EWF image at base (the image's path without
// its extension). name: segment n (1 to 14971), "<base>.E01" to
// "<base>.E99", then "<base>.EAA" to "<base>.ZZZ"; 0, or -1 when n is out of
// range or out does not hold it. check: whether the names the new image
// will be read with hold only an older set's own segments (or, under the
// first name, an empty file), each a regular file of the effective user
// with one name that no one else can write; 0 when they do (or hold
// nothing), with the first name that must be kept (in kept) 1 when it is
// no part of an older set, 2 when it is one that may hold another user's
// data, 3 when the directory is reached through a link another user
// planted (kept then holds the whole reason); -1 with errno when a name
// cannot be examined. remove: the same check, then, only on 0, those files
// are deleted; 0, 1, 2, 3 or -1 alike. 3 also when the directory does not
// keep this user's names (os_own_dir_fault), or when others may add names
// to it and the library's opens cannot be held to it
// (smif_ewf_dir_pin_path).
int smif_ewf_segment_name(const char* base, int n, char* out, size_t size);
int smif_ewf_set_check(const char* base, char* kept, size_t size);
int smif_ewf_set_remove(const char* base, char* kept, size_t size);

// The names of a new EWF image, which the run makes itself before the
// library opens them (the library opens its segments by name, follows a
// link there and empties what it finds). Each is made inside the set's
// directory as reached by the walk, never following a link and never
// taking a name that is there already; in a directory that
// smif_ewf_set_check accepts no other user can move such a file away, so
// the library, given that directory as /proc/self/fd/N, opens this run's
// own files only.
struct smif_ewf_names {
  static constexpr int kAheadMax = 2;
  int dirfd = -1;     // the set's directory, as the walk reached it
  int pin = -1;       // the library's way into it, or -1 when it is given the path as typed
  int stand_in = -1;  // what takes the pin's number when the library is cut off
  int used = 0;       // segments the library has started (it writes a file header at once)
  int made = 0;       // segments 1 to made were made by this run
  // Descriptors of the names made and not started yet, segment used+1 first.
  int ahead[kAheadMax] = {-1, -1};
  std::string base;      // the image's path without extension, as typed
  std::string lib_base;  // what the library is given in its place
  // The directory part of lib_base and of base, so that the library's
  // messages can show the path typed.
  std::string lib_dir, dir;
};

// Removes the older set as smif_ewf_set_remove does, then makes the first
// segment's name and holds the directory for the rest of the run. 0, 1, 2
// or 3 as the removal; 4 with the name in kept when a file came under a
// name the run makes; -1 with errno.
int smif_ewf_names_claim(smif_ewf_names* n, const char* base, char* kept, size_t size);
// Holds the library to the directory: a second descriptor of it, pin, is
// the library's way in (lib_base names the image through /proc). 0, or -1
// when /proc does not lead there (or no descriptor is left).
int smif_ewf_names_pin(smif_ewf_names* n);
// Notes which names the library has started since and makes the next ones
// until margin names are made ahead of the last started. 0, 4 (kept names
// the file in the way) or -1 with errno; nothing when not claimed.
int smif_ewf_names_ahead(smif_ewf_names* n, int margin, char* kept, size_t size);
// The library reaches no name of the set any more (its path into the
// directory leads nowhere): after a name could not be made, its later
// writes and its close fail instead of opening what is there.
void smif_ewf_names_cut(smif_ewf_names* n);
// Removes the names made ahead that the library never started (each
// still this run's own empty file; never the first), and lets the
// directory go.
void smif_ewf_names_release(smif_ewf_names* n);
// "/proc/self/fd/<dirfd>" into out when that path leads to dirfd's own
// directory; else -1.
int smif_ewf_dir_pin_path(int dirfd, char* out, size_t size);
