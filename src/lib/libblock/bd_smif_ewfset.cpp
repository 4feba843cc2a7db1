// The segment names of a new EWF image and the older set they replace.
//
// The library names the segments of an image it writes from the path
// without its extension: "<base>.E01" to "<base>.E99", then "<base>.EAA" to
// "<base>.ZZZ", upper case in the format written here; a file system that
// tells case apart holds other files under the other cases. A reader of
// "<base>.E01" takes every following name up to the first one missing, so
// each file there becomes part of the new image. Only a file that is an
// older set's own segment under that name, and this user's own, goes; any
// other file there (a link, a text, a copy of another segment, another
// user's segment) is kept and stops the write, as does a directory reached
// through a link another user planted.
#define LOG_TAG "block2"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/os/os_own_file.h"
#include "libpal/os/os_path_walk.h"
#include "libpal/string/str_safe.h"

namespace {

// E01..E99, then EAA..ZZZ.
constexpr int kSegmentsMax = 99 + 22 * 26 * 26;

std::string segment_ext(int n) {
  char ext[4];
  if (n <= 99) {
    ext[0] = 'E';
    ext[1] = static_cast<char>('0' + n / 10);
    ext[2] = static_cast<char>('0' + n % 10);
  } else {
    const int i = n - 100;
    ext[0] = static_cast<char>('E' + i / (26 * 26));
    ext[1] = static_cast<char>('A' + i / 26 % 26);
    ext[2] = static_cast<char>('A' + i % 26);
  }
  ext[3] = 0;
  return ext;
}

// What a name the new image is read with holds.
enum class Held { kSegment, kEmpty, kOther };

// Examined on a descriptor opened without following a link and without
// waiting (a FIFO there must not hang the run), so the file judged is the
// file read; st gets its status. kSegment: a regular file whose EWF file
// header names it segment n, an older image's own segment under its own
// name.
Held examine(int dirfd, const char* name, int n, struct stat* st) {
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Held::kOther;
  Held held = Held::kOther;
  uint8_t head[13] = {};
  static const uint8_t kEvf[8] = {'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};
  if (fstat(fd, st) == 0 && S_ISREG(st->st_mode)) {
    if (st->st_size == 0)
      held = Held::kEmpty;
    else if (pread(fd, head, sizeof(head), 0) == sizeof(head) && memcmp(head, kEvf, sizeof(kEvf)) == 0 &&
             (head[9] | head[10] << 8) == n)
      held = Held::kSegment;
  }
  close(fd);
  return held;
}

}  // namespace

std::string smif_ewf_dir_of(const char* base, std::string* leaf) {
  const char* slash = strrchr(base, '/');
  if (leaf) *leaf = slash ? slash + 1 : base;
  return slash ? std::string(base, static_cast<size_t>(slash - base) + (slash == base ? 1 : 0)) : ".";
}

int smif_ewf_set_scan(int dirfd, const char* base, int upto, std::vector<smif_ewf_part>* old, char* kept,
                      size_t size) {
  try {
    std::string prefix;
    smif_ewf_dir_of(base, &prefix);
    prefix += ".";
    int first_empty = 0;  // the first empty name after the first name
    bool gap = false;     // a name before this one is missing
    for (int n = 1; n <= kSegmentsMax; ++n) {
      const std::string name = prefix + segment_ext(n);
      struct stat st;
      if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return -1;
        // The new image takes the first name itself; the set read with it
        // ends at the first name missing after it, and the new image may
        // grow up to upto.
        if (n == 1) continue;
        if (n >= upto) return 0;
        gap = true;
        continue;
      }
      // Only a regular file is opened: opening a device may act on it.
      const Held held = S_ISREG(st.st_mode) ? examine(dirfd, name.c_str(), n, &st) : Held::kOther;
      // An empty first segment holds nothing: a write that failed at once
      // leaves it. Empty names after it are what an older release's run
      // that was killed leaves of the names it made ahead of the library:
      // two at the most, and only after every segment. Any other empty
      // file is no part of a set, and nothing after a missing name is.
      if (held == Held::kEmpty && n > 1 && first_empty == 0) first_empty = n;
      const bool left_ahead = held == Held::kEmpty && n > 1 && n - first_empty < 2;
      const bool part = !gap && ((held == Held::kSegment && first_empty == 0) ||
                                 (held == Held::kEmpty && n == 1) || left_ahead);
      // A part that is not this user's own (another owner, writable by
      // others, a second name) may hold someone else's data: it is left for
      // its owner to move.
      const int why = !part ? 1 : !os_is_own_file(st) ? 2 : 0;
      if (why != 0) {
        // A segment after an empty name: the empty one is out of place.
        const int at = held == Held::kSegment && first_empty != 0 && !gap ? first_empty : n;
        // A link, a directory or a device says what it is; a regular file
        // here is no segment of a set.
        const char* fault =
            why == 2 || !S_ISREG(st.st_mode) ? os_own_file_fault(st) : "is no segment of an older one";
        const std::string text = std::string("[") + base + "." + segment_ext(at) +
                                 "] would be read as part of the new image and " + fault +
                                 ": it is kept, move it away";
        smif_ewf_keep(kept, size, text);
        return why;
      }
      old->push_back({name, st.st_dev, st.st_ino});
    }
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

std::string smif_ewf_dir_refusal(int dirfd, const char* base, bool pinned) {
  const std::string head =
      std::string("[") + base + ".E01] is not written: [" + smif_ewf_dir_of(base, nullptr);
  struct stat st;
  if (fstat(dirfd, &st) != 0) return head + "] cannot be examined: " + strerror(errno);
  const char* fault = os_own_dir_fault(st);
  if (!fault || pinned) return "";
  // The library opens its segments by path: without /proc it cannot be
  // held to a directory of the run's own inside one where others may
  // rename it.
  return head + "] " + fault +
         ", and without /proc the image's files cannot be kept from them while they are written" +
         smif_ewf_advice("write the image into a directory of your own, then move its files there");
}

std::string smif_ewf_advice(const char* line) { return std::string(1, '\0') + line; }

void smif_ewf_keep(char* kept, size_t size, const std::string& text) {
  if (!kept || size < 2) return;
  // The empty line that ends the list always has its byte.
  const size_t first = strnlen(text.c_str(), text.size());
  str_safecopy_trunc(kept, size - 1, text.substr(0, first).c_str());
  size_t at = strlen(kept) + 1;
  for (size_t from = first + 1; from < text.size();) {
    const size_t n = strnlen(text.c_str() + from, text.size() - from);
    if (at + n + 2 > size) break;
    memcpy(kept + at, text.data() + from, n);
    kept[at + n] = 0;
    at += n + 1;
    from += n + 1;
  }
  kept[at] = 0;
}

void smif_ewf_kept_lines(errp_rec* err, const char* kept) {
  for (const char* line = kept + strlen(kept) + 1; *line; line += strlen(line) + 1) errp_add_line(err, line);
}

int smif_ewf_dir_walk(const char* base, int make, int* dirfd, char* kept, size_t size) {
  char why[512];
  *dirfd = os_walk_dir(smif_ewf_dir_of(base, nullptr).c_str(), make, why, sizeof why);
  if (*dirfd >= 0 || !why[0]) return *dirfd >= 0 ? 0 : -1;
  // Its older set, and what the library writes there, would be another
  // directory than the one the name shows.
  smif_ewf_keep(kept, size,
                std::string("[") + base + ".E01] " + why + ": nothing is written there" +
                    smif_ewf_advice("name the image's folder by a path that does not pass that link"));
  return 3;
}

int smif_ewf_set_check(const char* base, int upto, char* kept, size_t size) {
  int dirfd = -1;
  int rc = -1;
  try {
    rc = smif_ewf_dir_walk(base, 0, &dirfd, kept, size);
    if (rc != 0) return rc > 0 ? rc : errno == ENOENT ? 0 : -1;
    char pin[64];
    const std::string fault =
        smif_ewf_dir_refusal(dirfd, base, smif_ewf_dir_pin_path(dirfd, pin, sizeof pin) == 0);
    if (!fault.empty()) {
      smif_ewf_keep(kept, size, fault);
      rc = 3;
    } else {
      std::vector<smif_ewf_part> old;
      rc = smif_ewf_set_scan(dirfd, base, upto, &old, kept, size);
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    rc = -1;
  }
  const int saved = errno;
  if (dirfd >= 0) close(dirfd);
  errno = saved;
  return rc;
}

int smif_ewf_segment_name(const char* base, int n, char* out, size_t size) {
  if (n < 1 || n > kSegmentsMax) return -1;
  try {
    return str_safecopy(out, size, (std::string(base) + "." + segment_ext(n)).c_str()) == 0 ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}
