// A file this process may rewrite or remove in a place others can write
// (/tmp and the like): it holds this user's data and no one else's.
#pragma once

#include <sys/stat.h>

// Whether st (from fstat on a descriptor opened without following a link,
// or lstat) is a regular file of the effective user with one name that
// group and others cannot write. A file of another owner, one others could
// have written, or one with a second name elsewhere may hold someone else's
// data, so it is left alone.
bool os_is_own_file(const struct stat& st);
