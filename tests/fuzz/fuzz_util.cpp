/*
 * Helpers shared by the fuzz targets: a log hook that formats and drops every line, one mkdtemp
 * scratch directory made on first use and removed at exit, whole-file writes, and fuzz_fail, which
 * every failure here reaches to print and abort.
 */
#include "fuzz_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "liblog/log2.h"
#include "libpal/libpal.h"

namespace {

int drop_line(uint32_t, const char*, const char*, int, const char*, int, const char* fmt, va_list ap) {
  char line[4096];
  vsnprintf(line, sizeof line, fmt ? fmt : "", ap);
  return 0;
}

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(fuzz_scratch_dir(), ec);
}

}  // namespace

void fuzz_init() {
  log2_set_hook(nullptr, drop_line);
  struct sigaction before[std::size(kFuzzCrashSignals)];
  // Handlers are saved before pl_init and put back after it, so whatever pl_init installs for
  // these signals is undone.
  for (size_t i = 0; i < std::size(kFuzzCrashSignals); ++i) sigaction(kFuzzCrashSignals[i], nullptr, &before[i]);
  pl_init();
  for (size_t i = 0; i < std::size(kFuzzCrashSignals); ++i) sigaction(kFuzzCrashSignals[i], &before[i], nullptr);
}

const std::string& fuzz_scratch_dir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zq_fuzz_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fuzz_fail("mkdtemp %s failed", tmpl.c_str());
    return tmpl;
  }();
  // The comma expression registers remove_scratch once, on the first call; remove_all reports into
  // ec, so the exit handler never throws.
  static const bool registered = (atexit(remove_scratch), true);
  (void)registered;
  return dir;
}

void fuzz_write_file(const std::string& path, const uint8_t* data, size_t len) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fuzz_fail("cannot create %s", path.c_str());
  size_t done = 0;
  while (done < len) {
    // write may take fewer bytes than asked, so the loop advances by n; 0 or -1 aborts.
    const ssize_t n = write(fd, data + done, len - done);
    if (n <= 0) fuzz_fail("cannot write %s", path.c_str());
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void fuzz_fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("fuzz check failed: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  abort();
}

os_file* fuzz_open_file(const std::string& path, const uint8_t* data, size_t len) {
  fuzz_write_file(path, data, len);
  return os_file_open(path.c_str(), OS_FILE_RDONLY);
}
