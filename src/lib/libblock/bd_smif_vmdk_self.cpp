// A VMDK image in one file read from that file itself. libvmdk opens the
// data of an image by the name its descriptor gives, in the image's
// directory: a renamed or copied image would be refused, or read from the
// other file that has its original's name. Handed the file as a pool of
// one, it reads the file, as qemu-img does.
#define LOG_TAG "block2"

#define LIBVMDK_HAVE_BFIO
#include <libbfio.h>
#include <libvmdk.h>

#include <cstring>
#include <string>

#include "libblock/bd_smif.h"

namespace {

std::string vmdk_trace(libvmdk_error_t* err) {
  char text[8192] = "";
  if (err) libvmdk_error_backtrace_sprint(err, text, sizeof(text));
  return text;
}

std::string bfio_trace(libbfio_error_t* err) {
  char text[4096] = "";
  if (err) libbfio_error_backtrace_sprint(err, text, sizeof(text));
  return text;
}

}  // namespace

int smif_vmdk_open_self(yal_h* h, const char* path, yal_h** pool, std::string* trace) {
  libbfio_handle_t* file = nullptr;
  libbfio_pool_t* files = nullptr;
  libbfio_error_t* berr = nullptr;
  int entry = 0;
  if (libbfio_file_initialize(&file, &berr) != 1 || libbfio_file_set_name(file, path, strlen(path), &berr) != 1 ||
      libbfio_pool_initialize(&files, 0, 0, &berr) != 1 ||
      libbfio_pool_append_handle(files, &entry, file, LIBBFIO_OPEN_READ, &berr) != 1) {
    *trace = bfio_trace(berr);
    if (berr) libbfio_error_free(&berr);
    if (file) libbfio_handle_free(&file, nullptr);
    if (files) libbfio_pool_free(&files, nullptr);
    return -1;
  }
  // The pool owns the file now, and the library uses the pool until its
  // handle is freed.
  *pool = reinterpret_cast<yal_h*>(files);
  libvmdk_error_t* err = nullptr;
  if (libvmdk_handle_open_extent_data_files_file_io_pool(reinterpret_cast<libvmdk_handle_t*>(h), files, &err) != 1) {
    *trace = vmdk_trace(err);
    if (err) libvmdk_error_free(&err);
    return -1;
  }
  return 0;
}

void smif_vmdk_self_free(yal_h** pool) {
  auto* files = reinterpret_cast<libbfio_pool_t*>(*pool);
  if (files) libbfio_pool_free(&files, nullptr);
  *pool = nullptr;
}
