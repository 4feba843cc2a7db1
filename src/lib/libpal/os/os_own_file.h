// Files this process keeps writing under a name in a place where other
// users may add names too (a log file in /tmp): a file found under the name
// is used only when it is this user's own and no one else's to change, so
// another user can neither read what we write into it, have us write into
// one of theirs, nor hang us on a FIFO. Every check is made on what was
// opened (fstat of the descriptor), not on a look at the name before.
// Directories on the way are reached by os_walk_dir.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// Null when st is a regular file of the effective user with one link that
// group and others cannot write; else why not ("is a FIFO, not a regular
// file", "belongs to another user", ...).
const char* os_own_file_fault(const struct stat& st);

// The same rule as a yes or no: a file that fails it may hold someone
// else's data, so it is neither rewritten nor removed.
bool os_is_own_file(const struct stat& st);

// Null when the directory with this stat keeps the names this user makes
// in it: it is the user's or root's, and group and others may write it
// only when it is sticky (where they can neither remove nor rename a file
// that is not theirs). Else why not: its owner, or anyone who may write a
// directory that is not sticky, can move such a file away and put a link
// under its name.
const char* os_own_dir_fault(const struct stat& dir);

// Opens path as fopen does with mode ("r", "w" or "a", with '+' and 'b'),
// never blocking on the open and never following a link as the last
// component. A missing file (modes "w" and "a") is created exclusively
// (0644 less the umask) with the missing directories before it; an existing
// one must pass os_own_file_fault, and "w" empties it only then. The
// descriptor (close-on-exec, blocking), or -1 with errno; when the file or
// a link on the way was refused, why says so (else why is empty).
int os_open_own(const char* path, const char* mode, char* why, size_t why_size);
// The same, creating a missing file with perm (less the umask) instead:
// a file that will hold what others must not read is never readable by
// them, not even while it is still empty.
int os_open_own_perm(const char* path, const char* mode, mode_t perm, char* why, size_t why_size);

// Looks at path without opening it: -1 with why when os_open_own would
// refuse it for what is there now, else 0 (also when there is nothing yet).
int os_check_own(const char* path, char* why, size_t why_size);

// Renames tmp (in the same directory) over path, within the directory
// reached by os_walk_dir, and only when path is missing or names a file
// that passes os_own_file_fault. 0, or -1 with errno (and why when refused).
int os_replace_own(const char* tmp, const char* path, char* why, size_t why_size);

// Removes name from the open directory dirfd when it names a file that
// passes os_own_file_fault (looked at without following a link). 0, or -1
// with errno (EPERM: not such a file).
int os_unlink_own_at(int dirfd, const char* name);
