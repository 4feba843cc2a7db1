// The segment files of an EWF image made by the library: it names them
// itself from the path without its extension, "<base>.E01" to "<base>.E99",
// then "<base>.EAA" to "<base>.ZZZ". An image written over an older set must
// take the whole old set away (a segment left behind makes the new set
// unreadable), and an open that does not empty the output must not touch one.
#define LOG_TAG "block2"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/string/str_safe.h"

namespace {

// Letters compared without case: an older set may have been named either way.
bool is_segment_ext(const char* ext) {
  if (strlen(ext) != 3) return false;
  const char a = static_cast<char>(toupper(static_cast<unsigned char>(ext[0])));
  const auto b = static_cast<unsigned char>(ext[1]);
  const auto c = static_cast<unsigned char>(ext[2]);
  if (a == 'E' && isdigit(b) && isdigit(c)) return !(b == '0' && c == '0');
  return a >= 'E' && a <= 'Z' && isalpha(b) && isalpha(c);
}

// The directory and the name prefix ("<name>.") of base.
void split(const char* base, std::string* dir, std::string* prefix) {
  const char* slash = strrchr(base, '/');
  *dir = slash ? std::string(base, static_cast<size_t>(slash - base) + (slash == base ? 1 : 0)) : ".";
  *prefix = std::string(slash ? slash + 1 : base) + ".";
}

bool is_segment_name(const char* name, const std::string& prefix) {
  return strncmp(name, prefix.c_str(), prefix.size()) == 0 && is_segment_ext(name + prefix.size());
}

// A regular file (links not followed) that starts with an EWF segment
// signature; other files that happen to carry such a name stay.
bool is_segment_file(int dirfd, const char* name) {
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  uint8_t sig[8] = {};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, sig, sizeof(sig), 0) == sizeof(sig);
  close(fd);
  static const uint8_t kEvf[8] = {'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};
  static const uint8_t kLvf[8] = {'L', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};
  return ok && (memcmp(sig, kEvf, 8) == 0 || memcmp(sig, kLvf, 8) == 0);
}

// Calls fn(dirfd, name) for each segment name of the set; stops at the first
// non-zero answer and returns it. -1 with errno when the directory cannot be read.
template <typename Fn>
int each_segment(const char* base, Fn fn) {
  std::string dir, prefix;
  split(base, &dir, &prefix);
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOENT ? 0 : -1;
  int rc = 0;
  errno = 0;
  while (const dirent* e = readdir(d)) {  // bounded by the directory's entries
    if (is_segment_name(e->d_name, prefix) && (rc = fn(dirfd(d), e->d_name)) != 0) break;
    errno = 0;
  }
  if (rc == 0 && errno != 0) rc = -1;
  const int saved = errno;
  closedir(d);
  errno = saved;
  return rc;
}

}  // namespace

int smif_ewf_set_find(const char* base, char* found, size_t size) {
  return each_segment(base, [&](int, const char* name) {
    str_safecopy(found, size, name);
    return 1;
  });
}

int smif_ewf_set_remove(const char* base) {
  return each_segment(base, [&](int dfd, const char* name) {
    if (!is_segment_file(dfd, name)) return 0;
    LOG_VERB("segment [%s] of the older image removed\n", name);
    return unlinkat(dfd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
  });
}
