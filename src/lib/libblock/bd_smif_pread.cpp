// Reads of an image file as qemu-img reads its headers and tables: what
// lies past the file's end reads as zeros.
#include <cstring>

#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_read.h"

int smif_read_padded(os_file* file, void* buf, size_t len, uint64_t off) {
  if (len == 0) return 0;
  memset(buf, 0, len);
  if (off > static_cast<uint64_t>(INT64_MAX)) return 0;
  return file_pread_full(file, nullptr, buf, len, static_cast<int64_t>(off)) < 0 ? -1 : 0;
}
