// The segments of a split raw image, found and read as they lie on disk
// when the set is damaged (see smif_raw_set).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_read.h"

namespace {

// A name's trailing digits: their count and value; 0 digits when none.
size_t number_of(const std::string& name, uint64_t* n) {
  // Counts at most 18 trailing digits, so the value always fits a uint64_t; for "img.042" this
  // gives 3 digits and the value 42.
  size_t d = 0;
  while (d < name.size() && d < 18 && isdigit(static_cast<unsigned char>(name[name.size() - 1 - d]))) ++d;
  *n = d ? std::stoull(name.substr(name.size() - d)) : 0;
  // A width of 0 tells callers the name carries no number at all.
  return d;
}

std::string numbered(const std::string& stem, size_t width, uint64_t n) {
  std::string digits = std::to_string(n);
  // Pads with zeros only, never truncates: stem "img.", width 3 and n 7 give "img.007".
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return stem + digits;
}

// The highest number of a segment of stem (width digits) in its
// directory, or last when there is none higher.
uint64_t highest(const std::string& stem, size_t width, uint64_t last) {
  const size_t slash = stem.rfind('/');
  // The directory keeps its trailing slash, and "." stands for a stem without one.
  const std::string dir = slash == std::string::npos ? "." : stem.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? stem : stem.substr(slash + 1);
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened adds no segments, so the named set stands as given.
  if (!d) return last;
  uint64_t top = last;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Only names of exactly the stem's leaf followed by width digits can match.
    if (name.size() != leaf.size() + width || name.compare(0, leaf.size(), leaf) != 0) continue;
    uint64_t n = 0;
    // A number more than 100000 past the last named one is ignored, which bounds how many names
    // the caller appends.
    if (number_of(name, &n) == width && n > top && n - last < 100000) top = n;
  }
  closedir(d);
  return top;
}

}  // namespace

int smif_raw_set_scan(char* const names[], int count, smif_raw_set* s, std::string* why) {
  *s = smif_raw_set{};
  if (count <= 0) return 0;
  for (int i = 0; i < count; ++i) s->names.emplace_back(names[i]);
  uint64_t first = 0, last = 0;
  const size_t width = number_of(s->names.front(), &first);
  // The set is extended only when the first and last names number it without a gap: names 001 to
  // 003 with 005 on disk append 004 and 005, even if 004 is absent.
  if (width > 0 && number_of(s->names.back(), &last) == width && last - first + 1 == s->names.size()) {
    const std::string stem = s->names.back().substr(0, s->names.back().size() - width);
    const uint64_t top = highest(stem, width, last);
    for (uint64_t n = last + 1; n <= top; ++n) s->names.push_back(numbered(stem, width, n));
  }
  for (const std::string& name : s->names) {
    struct stat st;
    // A missing segment gets size -1, which later marks it as missing, not empty; any other stat
    // error fails the scan with -1.
    if (stat(name.c_str(), &st) == 0)
      s->sizes.push_back(static_cast<int64_t>(st.st_size));
    else if (errno == ENOENT)
      s->sizes.push_back(-1);
    else
      return -1;
  }
  // A missing last segment counts as empty, so it adds nothing to the whole size.
  s->sizes.back() = std::max<int64_t>(s->sizes.back(), 0);
  if (s->sizes.size() == 1) {
    s->whole = s->good_end = s->sizes.back();
    return 0;
  }
  // The segments' size is the first one's, unless the first is cut or
  // empty: then every segment between it and the last has the size it
  // lacks. Two segments alone do not tell it.
  s->segment = s->sizes.front();
  // Sizes [100, 4096, 4096, 50] give a segment size of 4096.
  const bool first_short = s->sizes.size() > 2 && s->segment < s->sizes[1] &&
                           std::all_of(s->sizes.begin() + 1, s->sizes.end() - 1,
                                       [&](int64_t n) { return n == s->sizes[1]; });
  if (first_short) {
    s->segment = s->sizes[1];
  } else if (s->sizes.size() == 2 && s->segment < s->sizes.back()) {
    *why = "segment [" + s->names.front() + "] is " + (s->segment <= 0 ? "empty" : "shorter than the last") +
           ": the first segment is cut, and with two segments the layout of the set cannot be told";
    return 1;
  }
  if (s->segment <= 0) {
    // A set where every segment is missing or empty is accepted, and no layout is worked out.
    if (std::all_of(s->sizes.begin(), s->sizes.end(), [](int64_t n) { return n <= 0; })) return 0;
    *why = "segment [" + s->names.front() + "] is empty, and the segments after it differ in size: the layout of "
           "the set cannot be told";
    return 1;
  }
  s->good_end = -1;
  for (size_t i = 0; i + 1 < s->sizes.size(); ++i) {
    if (s->sizes[i] > s->segment) {
      *why = "segment [" + s->names[i] + "] is longer than the first: the layout of the set cannot be told";
      return 1;
    }
    // good_end is where the data stops being continuous: with segment 4096 and sizes [4096, 1000,
    // 4096, 10] it is 5096, while whole is 12298.
    if (s->sizes[i] != s->segment && s->good_end < 0)
      s->good_end = static_cast<int64_t>(i) * s->segment + std::max<int64_t>(s->sizes[i], 0);
  }
  s->whole = static_cast<int64_t>(s->sizes.size() - 1) * s->segment + s->sizes.back();
  s->damaged = s->good_end >= 0;
  if (!s->damaged) s->good_end = s->whole;
  return 0;
}

ssize_t smif_raw_set_read(const smif_raw_set* s, void* buf, size_t len, int64_t offset, int64_t* bad_off,
                          int64_t* bad_len, std::string* why) {
  const int64_t end = offset + static_cast<int64_t>(len);
  // The stretches no segment holds come first: a read fails whole.
  for (int64_t at = offset; at < end;) {
    // Offsets past the last full stride fall to the last segment, which may be longer than the
    // others and ends at whole.
    const size_t i = std::min<size_t>(static_cast<size_t>(at / s->segment), s->sizes.size() - 1);
    const int64_t start = static_cast<int64_t>(i) * s->segment;
    const int64_t stop = i + 1 == s->sizes.size() ? s->whole : start + s->segment;
    const int64_t held = start + std::max<int64_t>(s->sizes[i], 0);
    // With segment 4096 and sizes[1] 1000, reading 2000 bytes at 4000 reports 904 bad bytes at
    // 5096.
    if (std::min(stop, end) > held) {
      *bad_off = std::max(at, held);
      *bad_len = std::min(stop, end) - *bad_off;
      *why = "segment [" + s->names[i] + "] is " +
             (s->sizes[i] < 0 ? "missing" : s->sizes[i] == 0 ? "empty" : "cut short");
      return 0;
    }
    at = std::min(stop, end);
  }
  auto* p = static_cast<uint8_t*>(buf);
  for (int64_t at = offset; at < end;) {
    const size_t i = std::min<size_t>(static_cast<size_t>(at / s->segment), s->sizes.size() - 1);
    const int64_t start = static_cast<int64_t>(i) * s->segment;
    const int64_t stop = std::min(end, i + 1 == s->sizes.size() ? s->whole : start + s->segment);
    // Each piece reopens its segment, so no file stays open between calls.
    os_file* f = os_file_open(s->names[i].c_str(), OS_FILE_RDONLY);
    if (!f) return -1;
    const auto want = static_cast<size_t>(stop - at);
    const ssize_t n = file_pread_full(f, nullptr, p + (at - offset), want, at - start);
    // errno is saved before the close, which may overwrite it.
    const int e = errno;
    os_file_close(f);
    // The segment shrank since the set was found.
    errno = n < 0 ? e : EIO;
    if (n < 0 || static_cast<size_t>(n) < want) return -1;
    at = stop;
  }
  return static_cast<ssize_t>(len);
}
