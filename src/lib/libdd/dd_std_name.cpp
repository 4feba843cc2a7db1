// Standard input and output named as devices: if=/dev/stdin and
// of=/dev/stdout open what stands behind the descriptor anew, as dd does.
#define LOG_TAG "dd_a"
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/string/str_url.h"

namespace {

// The file-layer driver of a standard stream that the local name opens,
// or null: a remote name's path is the server's own.
const os_file_ops* std_ops_of(const char* name) {
  if (url_get_type(name) != URL_TYPE_FILE) return nullptr;
  std::string path(URL_BUF_SIZE, '\0'), prepared(URL_BUF_SIZE, '\0');
  if (url_get_path(name, path.data(), path.size()) < 0 ||
      os_file_norm_path(path.c_str(), 0, prepared.data(), prepared.size()) == nullptr)
    return nullptr;
  return os_file_find_ops(prepared.c_str());
}

}  // namespace

int dd_name_std_stream(char* name, size_t size, int fd) {
  const os_file_ops* want = fd == 0 ? &os_stdin_file_ops : &os_stdout_file_ops;
  if (std_ops_of(name) != want) return 0;
  // Only a file or a disk has a start to open anew at; a pipe or a terminal
  // is the same stream either way.
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return 0;
  const char* query = strchr(name, '?');
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const std::string opened = proc + (query != nullptr ? query : "");
  if (opened.size() >= size) {
    DD_ERR_LINE("error: %s: standard %s is opened as %s, and with the name's keys that holds more than %zu "
                "characters\n",
                fd == 0 ? "if" : "of", fd == 0 ? "input" : "output", proc.c_str(), size - 1);
    return -1;
  }
  memcpy(name, opened.c_str(), opened.size() + 1);
  return 0;
}
