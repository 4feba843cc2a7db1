// Opening a file whose name another user could have planted a link under
// (a log file in /tmp): the last component is never followed.
#pragma once

#include <cstdio>

// Opens path as fopen does with mode ("r", "w" or "a", with '+' and 'b'),
// except that a symbolic link as the last component fails with ELOOP
// instead of opening what it points to. Created files get mode 0644 and
// missing parent directories are made (0755). The descriptor
// (close-on-exec), or -1 with errno set.
int os_open_nofollow(const char* path, const char* mode);
// The same as a stream, or null with errno set.
FILE* os_fopen_nofollow(const char* path, const char* mode);
