/* A stand-in AFF4 library for the tests: the six entry points the AFF4
 * driver calls, serving the bytes of a plain file as the image's content. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

const char* AFF4_version(void) { return "aff4-stub 1.0"; }
void AFF4_init(void) {}

int AFF4_open(const char* path) { return open(path, O_RDONLY); }
int AFF4_close(int h) { return close(h); }
uint64_t AFF4_object_size(int h) {
  const off_t end = lseek(h, 0, SEEK_END);
  return end < 0 ? 0 : (uint64_t)end;
}
int64_t AFF4_read(int h, uint64_t offset, void* buf, size_t len) { return pread(h, buf, len, (off_t)offset); }
