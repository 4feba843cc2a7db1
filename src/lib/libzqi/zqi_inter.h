// zqi internals shared by the project code and the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/comm/verr.h"

struct fcache_param;
struct bd_dev_info;

// The open flags give no write access.
bool zqi_oflags_read_only(uint32_t oflags);
// The raw device's name: the project's raw_file (relative to the project's
// directory, with the project's query) or the device name without its
// wcache key; keys the zqi device applies itself, and the cipher keys (the
// outer device deciphers), removed. 0 or a verrno with errp filled.
int zqi_raw_url(const fcache_param* p, char* out, size_t size, errp_rec* errp);
// A raw device whose size cannot be known at open (a stream: standard
// input, a pipe, a FIFO) takes no write cache: -1 with errp naming the key
// and why, before anything is made; else 0.
int zqi_refuse_sizeless(const bd_dev_info& info, errp_rec* errp);
// The cache file's path (expanded, default name, placed in its directory).
int zqi_cache_path(const fcache_param* p, char* out, size_t size, errp_rec* errp);
// The project file beside a wcache-mode cache file: the cache's path with
// the part from its last '.' (in the last component) replaced by ".zqi".
std::string zqi_proj_path(const char* cache_path);
// Writes the project file beside a wcache-mode cache file. 0, or -1 with
// errp filled when it cannot be written (a name a project file cannot hold
// only leaves it out, with a log line), or when an existing cache's project
// records a sector cipher other than the name's (its key is asked for).
int zqi_create_wcache_proj(const fcache_param* p, const char* cache_path, bool existing, errp_rec* errp);
// An existing cache or project file is taken only when os_own_file_fault
// takes it (mode, owner and link count as fstat gives them); otherwise errp
// tells why, naming it. 0 or -1.
int zqi_check_own_file(uint32_t mode, uint32_t uid, uint64_t nlink, const char* what, const char* path,
                       errp_rec* errp);
// A cache or project file's name as messages and log lines show it: its
// name comes from a query value, decoded, and the password of a URL it
// holds is left out as every reading of that value finds it
// (url_value_shown).
std::string zqi_shown(const char* path);
// The refusal of a cache or project file in errp, with why; -1.
int zqi_refuse_file(const char* what, const char* path, const char* why, errp_rec* errp);
// The directory holding path (os_walk_parent, which makes missing ones with
// make), reached without a link another user planted on the way: its
// descriptor with the last component in *base; -1 when the walk failed
// (errno set, errp untouched); -2 when a link was refused (errp names the
// file, its kind `what` and the link).
int zqi_walk_parent(const char* path, int make, const char* what, std::string* base, errp_rec* errp);
// Opens a project file through os_open_own_perm: for reading, or with
// O_CREAT for writing (made 0600, or an existing one emptied once it proved
// the user's own). The descriptor (*size: the file's size when size is
// given); -1 when the open failed (errno set, errp untouched); -2 after a
// refusal (errp filled).
int zqi_open_own(const char* path, int flags, const char* what, int64_t* size, errp_rec* errp);
