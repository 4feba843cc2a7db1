// Applying file attributes to paths, and creating files, directories and
// links with given attributes (restoring what a listing described).
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

// Type word of os_file_lstat: low 9 bits 1 = directory, plus these bits.
enum : uint32_t {
  OS_LSTAT_LINK = 0x100,      // symbolic link to link_target
  OS_LSTAT_JUNCTION = 0x200,  // not supported here
  OS_LSTAT_MODE2 = 0x800,     // take mode2 instead of mode
};

struct os_file_lstat {
  const char* link_target;
  uint32_t type;
  uint32_t mode;
  uint32_t mode2;
  uint32_t uid;
  uint32_t gid;
  int64_t atime;  // whole seconds
  int64_t mtime;
  int64_t ctime;  // carried along, never applied
};

// Access and modification time of a path (the change time is not used);
// no_follow changes a symbolic link itself. 0 or -1.
int os_set_file_times(const char* path, const os_file_times* times, int no_follow);
// Owner, mode and times of a path, links not followed. A refused owner
// clears the set-id bits from the mode. The times are set in any case; -1
// when any step failed.
int os_set_file_lstat(const char* path, const os_file_lstat* st);
// Creates a directory (with its parents), a symbolic link (replacing what is
// at the path) or a file (empty, truncated) and gives it the attributes.
// 0 or -1; a junction fails with -37.
int os_create_file_or_dir(const char* path, const os_file_lstat* st);
// The same for a path given as a double-NUL list: one item creates the path;
// three with kind "X" write an empty extended attribute of that name; kind
// "S" fails with -37, anything else with -2.
int os_create_file_or_dir_stream(const char* list, const os_file_lstat* st);
