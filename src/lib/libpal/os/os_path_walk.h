// Reaching a directory the way the kernel resolves a path, one component at
// a time, but following a symbolic link only where another user cannot have
// planted it to send our writes elsewhere: the rule of protected symlinks,
// applied here whatever the kernel is set to (many containers and older
// systems have it off).
#pragma once

#include <sys/stat.h>

#include <cstddef>

// True when a link with this lstat, found in a directory with this stat,
// may be followed: the directory is this user's or root's and neither
// sticky nor writable by group or others (so only this user or root could
// have put the link there), or the link is this user's or root's and has
// one name (a second name may have been made by anyone).
bool os_link_may_follow(const struct stat& link, const struct stat& dir);

// A descriptor (O_PATH, close-on-exec) of the directory that path names,
// reached component by component (a relative path from the working
// directory): each link is checked with os_link_may_follow before its
// target is read and walked in turn (at most 40 links). With make, missing
// directories are created (0755 less the umask) where the walk finds them
// missing, so never through a forbidden link. -1 with errno on failure;
// when the walk was refused for a link, why says which (else why is empty).
int os_walk_dir(const char* path, int make, char* why, size_t why_size);

// The same for the directory holding path's last component, whose name
// goes into base (a path ending in '/', ".", or ".." has none: EISDIR).
int os_walk_parent(const char* path, int make, char* base, size_t base_size, char* why, size_t why_size);
