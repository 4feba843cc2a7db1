#include "libpal/os/os_own_file.h"

#include <unistd.h>

bool os_is_own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}
