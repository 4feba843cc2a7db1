/* Linked into a copy of the command with
 * -Wl,--wrap=libewf_handle_set_maximum_segment_size: the segment size the
 * command asks of libewf is replaced by ZQ_EWF_SEGMENT_SIZE (bytes) when
 * that is set, so that the end-to-end tests can have a new image split
 * into many segments without writing gigabytes. */
#include <libewf.h>
#include <stdlib.h>

int __real_libewf_handle_set_maximum_segment_size(libewf_handle_t* handle, size64_t size,
                                                  libewf_error_t** error);

int __wrap_libewf_handle_set_maximum_segment_size(libewf_handle_t* handle, size64_t size,
                                                  libewf_error_t** error) {
  const char* forced = getenv("ZQ_EWF_SEGMENT_SIZE");
  if (forced != NULL && *forced != '\0') size = strtoull(forced, NULL, 10);
  return __real_libewf_handle_set_maximum_segment_size(handle, size, error);
}
