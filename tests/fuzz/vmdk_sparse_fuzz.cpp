// A VMDK file in one piece as the image driver checks it before libvmdk
// reads it: its sparse header (or the one in its footer) and the
// descriptor it holds; and the words of a refusal when libvmdk cannot open
// it. The whole input is the file, named disk.vmdk.
//
// Properties: the check and the refusal's words never fail unsafely; a
// refusal says why; a sparse file it takes has a header of the published
// ranges (version 1 to 3, a grain of 1 sector to 1 GiB, 1 to 512 entries
// per grain table), and one whose descriptor names a data file is read as
// its own data, whatever the name.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libblock/bd_smif.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string img = fuzz_scratch_dir() + "/disk.vmdk";
  fuzz_write_file(img, data, size);
  // Whatever trace the library leaves, the words name something.
  for (const char* trace : {"", "f: unable to read descriptor data.\nf: unsupported disk type.", "f: extent"})
    FUZZ_CHECK(!smif_vmdk_refusal(img.c_str(), trace).empty(), "a refusal without words");
  std::string why;
  smif_vmdk_file taken;
  const int r = smif_vmdk_open_check(img.c_str(), &taken, &why);
  FUZZ_CHECK(r >= 0, "the check of a readable file failed");
  if (r > 0) {
    FUZZ_CHECK(!why.empty(), "refused without a reason");
    return 0;
  }
  os_file* file = os_file_open(img.c_str(), OS_FILE_RDONLY);
  FUZZ_CHECK(file != nullptr, "the file is gone");
  smif_vmdk_file v;
  const int again = smif_vmdk_check(file, &v, &why);
  os_file_close(file);
  FUZZ_CHECK(again == 0 && v.self == taken.self && v.name == taken.name, "taken by name, refused open");
  if (!v.sparse) return 0;
  // The header that counts: the footer's when the first says so. Bytes
  // past the end read as zeros.
  std::vector<uint8_t> head(data, data + size);
  head.resize(std::max<size_t>(size, 512));
  const uint8_t* h = head.data();
  if (mem_get_u64(1, h, 56) == ~0ULL) h = data + size - 1024;
  const uint32_t version = mem_get_u32(1, h, 4), entries = mem_get_u32(1, h, 44);
  const uint64_t grain = mem_get_u64(1, h, 20);
  FUZZ_CHECK(version <= 3, "version %u taken", version);
  FUZZ_CHECK(grain >= 1 && grain <= (1u << 21), "grain of %llu sectors taken", static_cast<unsigned long long>(grain));
  FUZZ_CHECK(entries >= 1 && entries <= 512, "%u entries per grain table taken", entries);
  FUZZ_CHECK(v.self || v.name.empty(), "data named [%s] read by that name", v.name.c_str());
  return 0;
}
