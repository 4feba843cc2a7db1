// The folders runs make beside an EWF set, and what they record there.
//
// The owner of the set's directory (or a member of a 2775 directory's
// group) may rename any directory in it, root's too, to a run folder's
// name, or into the name of one a run has just made. A run therefore
// writes only into a directory it can tell is the one it made (see
// bd_smif_ewfmade.cpp), and a later run removes only a folder marked by a
// run: a file of this user's with one name, which no one else can have
// put there since the folder is this user's and no one else may write it.
// The mark names the set and its directory, so a folder moved in from
// elsewhere is no folder of this set's. A folder whose run was killed
// before its mark was whole is one only a run of this user's (or of
// root's, under an id no account has) can have begun: it holds nothing
// but that mark, cut short or not there at all.
//
// The record ("zqdd-finish") says how far the run's image got: a later
// run removes only a folder whose image was never closed, keeps one that
// holds a whole image (a finish that moved no file yet among them: its
// run may have said it keeps the image and been unable to record that),
// and completes a finish that was cut.
#define LOG_TAG "block2"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/os/os_own_file.h"

namespace {

constexpr const char* kMark = "zqdd-run";
constexpr size_t kMarkMax = 512;  // a mark's text with a leaf of NAME_MAX
constexpr const char* kRecord = "zqdd-finish";
constexpr const char* kRecordNew = "zqdd-finish.new";
constexpr const char* kAside = "old";  // the older set's parts during a finish
constexpr const char* kPhases[] = {"writing", "closing", "closed", "finishing", "done", "kept"};

std::string mark_text(const smif_ewf_stage* s) {
  struct stat dir;
  if (fstat(s->dirfd, &dir) != 0) return "";
  // Whole, however long the name: a mark cut short would lose the
  // directory it names.
  return "zqdd run folder of " + s->leaf + ".E01 in " + std::to_string(static_cast<uint64_t>(dir.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(dir.st_ino)) + "\n";
}

// A file in the folder runfd as only this user can have made it there:
// regular, this user's, one name, written by no one else. Its content
// (up to max bytes), or false.
bool read_own(int runfd, const char* name, size_t max, std::string* out) {
  const int fd = openat(runfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
            !(st.st_mode & (S_IWGRP | S_IWOTH)) && static_cast<size_t>(st.st_size) <= max;
  if (ok) {
    out->assign(static_cast<size_t>(st.st_size), '\0');
    ok = pread(fd, out->data(), out->size(), 0) == static_cast<ssize_t>(out->size());
  }
  close(fd);
  // Only a missing file says ENOENT: one that is there and not ours is no
  // absent record.
  if (!ok) errno = EPERM;
  return ok;
}

// Writes text to name in dirfd, new (O_EXCL), synced. 0, or -1 with errno.
int write_new(int dirfd, const char* name, const std::string& text) {
  const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int e = errno;
  close(fd);
  errno = e;
  return ok ? 0 : -1;
}

bool parse_part(std::istringstream& in, smif_ewf_part* p, const std::string& leaf) {
  unsigned long long dev = 0, ino = 0;
  if (!(in >> p->name >> dev >> ino)) return false;
  p->dev = static_cast<dev_t>(dev);
  p->ino = static_cast<ino_t>(ino);
  // Only a segment name of this set, in the folder or its directory.
  return p->name.size() == leaf.size() + 4 && p->name.compare(0, leaf.size() + 1, leaf + ".") == 0 &&
         p->name.find('/') == std::string::npos;
}

}  // namespace

int smif_dir_names(int dirfd, const std::function<bool(const char*)>& keep, std::vector<std::string>* out) {
  // A descriptor that only leads there (O_PATH) cannot be read: a listing
  // opens one of its own.
  const int list = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list >= 0 ? fdopendir(list) : nullptr;
  if (!d) {
    const int e = errno;
    if (list >= 0) close(list);
    errno = e;
    return -1;
  }
  try {
    while (const dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && keep(e->d_name)) out->push_back(e->d_name);
  } catch (const std::bad_alloc&) {
    closedir(d);
    errno = ENOMEM;
    return -1;
  }
  closedir(d);
  return 0;
}

int smif_ewf_run_claim(const smif_ewf_stage* s, const char* name, int* out) {
  int fd = openat(s->dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // A folder of root's runs as it is made cannot be looked into by
    // another user: held by where it is, it can still be removed when it
    // is empty.
    fd = errno == EACCES ? openat(s->dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) return 1;
    if (fstat(fd, &st) == 0 && smif_ewf_token_owner(st.st_uid) && !(st.st_mode & (077 | S_ISUID | S_ISVTX))) {
      *out = fd;
      return 2;
    }
    close(fd);
    return 1;
  }
  const uid_t me = geteuid();
  std::string mark;
  bool ok = fstat(fd, &st) == 0 && (st.st_uid == me || (me == 0 && smif_ewf_token_owner(st.st_uid))) &&
            !(st.st_mode & (S_IWGRP | S_IWOTH)) && flock(fd, LOCK_EX | LOCK_NB) == 0;
  const std::string whole = ok ? mark_text(s) : "";
  ok = ok && !whole.empty();
  int rc = 1;
  if (ok && read_own(fd, kMark, kMarkMax, &mark) && mark == whole) {
    rc = 0;
  } else if (ok && !(st.st_mode & (077 | S_ISUID | S_ISVTX))) {
    // Begun and never marked whole: nothing in it but a cut mark.
    std::vector<std::string> names;
    const bool only_mark = smif_dir_names(fd, [](const char* n) { return strcmp(n, kMark) != 0; }, &names) == 0 &&
                           names.empty();
    mark.clear();
    const bool cut = read_own(fd, kMark, kMarkMax, &mark)
                         ? mark.size() < whole.size() && whole.compare(0, mark.size(), mark) == 0
                         : errno == ENOENT;
    if (only_mark && cut) rc = 2;
  }
  if (rc == 1) {
    close(fd);
    return 1;
  }
  *out = fd;
  return rc;
}

int smif_ewf_mark_write(const smif_ewf_stage* s, int runfd) {
  const std::string text = mark_text(s);
  if (text.empty()) return -1;
  return write_new(runfd, kMark, text);
}

int smif_ewf_unmade_remove(int dirfd, const std::string& name, int fd, const std::string& shown) {
  // Seen by a user who cannot look into it, only an empty one goes.
  unlinkat(fd, kMark, 0);
  return smif_ewf_folder_rmdir(dirfd, name, fd, shown);
}

bool smif_ewf_dir_empty(int fd) {
  std::vector<std::string> names;
  return smif_dir_names(fd, [](const char*) { return true; }, &names) == 0 && names.empty();
}

std::string smif_ewf_stage_prefix(const std::string& leaf) { return "." + leaf + ".E01.zqdd-"; }

bool smif_ewf_random_suffix(std::string* out) {
  uint8_t rnd[kSuffixDigits / 2];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return false;
  char text[16];
  snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
  *out = text;
  return true;
}

int smif_ewf_record_write(int runfd, const smif_ewf_record& r) {
  try {
    std::string text = std::string("phase ") + kPhases[r.phase] + "\n";
    for (const auto* list : {&r.made, &r.old})
      for (const smif_ewf_part& p : *list)
        text += std::string(list == &r.made ? "made " : "old ") + p.name + " " +
                std::to_string(static_cast<unsigned long long>(p.dev)) + " " +
                std::to_string(static_cast<unsigned long long>(p.ino)) + "\n";
    unlinkat(runfd, kRecordNew, 0);
    if (write_new(runfd, kRecordNew, text) != 0 || renameat(runfd, kRecordNew, runfd, kRecord) != 0) return -1;
    return fsync(runfd);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int smif_ewf_record_read(int runfd, const std::string& leaf, smif_ewf_record* r) {
  try {
    *r = smif_ewf_record{};
    std::string text;
    if (!read_own(runfd, kRecord, 1 << 20, &text)) {
      if (errno == ENOENT) return 0;
      if (errno == 0) errno = EPERM;
      return -1;
    }
    std::istringstream lines(text);
    std::string line;
    bool phased = false;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "phase") {
        std::string phase;
        in >> phase;
        for (int32_t i = 0; i < static_cast<int32_t>(std::size(kPhases)); ++i)
          if (phase == kPhases[i]) r->phase = i, phased = true;
        continue;
      }
      smif_ewf_part p{};
      if ((word != "made" && word != "old") || !parse_part(in, &p, leaf)) {
        errno = EINVAL;
        return -1;
      }
      (word == "made" ? r->made : r->old).push_back(p);
    }
    if (!phased) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

std::string smif_ewf_whole_advice(const std::string& folder, const std::string& dir, const std::string& leaf,
                                  size_t count) {
  char last[4096] = "";
  smif_ewf_segment_name(leaf.c_str(), static_cast<int>(count > 0 ? count : 1), last, sizeof last);
  const std::string files = count > 1 ? leaf + ".E01 to " + last : leaf + ".E01";
  return "it is kept by every later run: check it with ewfverify [" + folder + "/" + leaf + ".E01], move " +
         files + " from there into [" + (dir.empty() ? "." : dir) +
         "] (once the older set's files there are moved away), then remove the folder";
}

int smif_ewf_run_remove(int dirfd, const std::string& name, int runfd, const std::string& leaf,
                        const std::string& shown) {
  try {
    const std::string dot = leaf + ".";
    std::vector<std::string> names;
    const auto segment_or_draft = [&](const char* n) {
      return (strlen(n) == leaf.size() + 4 && strncmp(n, dot.c_str(), dot.size()) == 0) || strcmp(n, kRecordNew) == 0;
    };
    if (smif_dir_names(runfd, segment_or_draft, &names) != 0) return -1;
    for (const std::string& n : names)
      if (unlinkat(runfd, n.c_str(), 0) != 0 && errno != ENOENT) return -1;
    // The older set's parts a finish could not remove stay with the record
    // and the mark: a later run finds them there and removes them.
    if (unlinkat(runfd, kAside, AT_REMOVEDIR) != 0 && errno != ENOENT) return -1;
    // The record goes after the segments, the mark last: a folder cut short
    // here is still one a later run knows.
    unlinkat(runfd, kRecord, 0);
    unlinkat(runfd, kMark, 0);
    // One that took the name as it went was said where it was found.
    return smif_ewf_folder_rmdir(dirfd, name, runfd, shown) >= 0 ? 0 : -1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int smif_ewf_stage_keep(smif_ewf_stage* s) {
  if (s->stagefd < 0) return -1;
  for (int turn = 0; turn < 100; ++turn) {
    std::string suffix;
    if (!smif_ewf_random_suffix(&suffix)) return -1;
    const std::string name = s->leaf + ".E01.whole-" + suffix;
    const int rc = smif_ewf_folder_rename(s->dirfd, s->stage, name, s->stagefd);
    if (rc == 0) s->stage = name;
    if (rc == 0 || errno != EEXIST) return rc;
  }
  return -1;
}
