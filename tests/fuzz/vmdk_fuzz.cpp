// A VMDK file that the writer reopens to resume: the header and the grain
// tables come from the input. Input layout: 4 bytes little-endian disk size
// in sectors (the size the caller asks for), then the file.
//
// Properties: a reopen never fails unsafely; when it succeeds the image
// takes one more grain and closes, and a second reopen of the result
// succeeds or fails cleanly too.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/os/os_file.h"
#include "libvmdk/libvmdk.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // At most 64 MiB of disk: the tables of a resumed image follow the size
  // the caller asks for, which is the input's size in real use.
  const uint32_t sectors = (data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24) % (1u << 17) + 1;
  const std::string img = fuzz_scratch_dir() + "/disk.vmdk";
  fuzz_write_file(img, data + 4, size - 4);
  const std::string url = img + "?fsize=" + std::to_string(uint64_t{sectors} * 512);
  for (int round = 0; round < 2; ++round) {
    errp_rec err{};
    vmdk_handle* h = vmdk_open(url.c_str(), OS_FILE_RDWR, &err);
    if (!h) return 0;
    const int64_t at = vmdk_comm_size(h);
    FUZZ_CHECK(at >= 0 && at <= int64_t{sectors} * 512, "size %lld outside the disk", static_cast<long long>(at));
    std::vector<uint8_t> grain(65536, static_cast<uint8_t>(round + 1));
    vmdk_pwrite(h, grain.data(), grain.size(), at);
    vmdk_comm_close(h);
  }
  return 0;
}
