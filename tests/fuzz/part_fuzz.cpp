// Partition tables read from a disk image through the block layer, the way a
// device name with vol_idx reaches them. Input layout: one byte whose low two
// bits pick the device's sector size (512 << n), then the image.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libblock/bd.h"
#include "libblock/bd_part.h"
#include "libpart/libpart.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  bd_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned sector = 512u << (data[0] & 3);
  const std::string img = fuzz_scratch_dir() + "/disk.img";
  fuzz_write_file(img, data + 1, size - 1);
  const std::string name = sector == 512 ? img : img + "?sector_size=" + std::to_string(sector);

  part_list list{};
  char errtext[4096];
  if (libpart_get(name.c_str(), 0, &list, errtext) == 0) {
    FUZZ_CHECK(list.count == list.entries.len && list.count > 0, "%u volumes listed, %u kept", list.count,
               list.entries.len);
    // The Amiga reader checks every partition against the device; its products
    // of cylinders, heads and sectors must never wrap into a window inside it.
    const uint64_t dev_sectors = static_cast<uint64_t>(list.size) / list.sector_size;
    for (uint32_t i = 0; list.type == PART_AMIGA && i < list.count; ++i) {
      const part_entry* e = part_at(&list, i);
      FUZZ_CHECK(e->start <= dev_sectors && e->count <= dev_sectors - e->start,
                 "Amiga volume %u: %llu+%llu sectors on a device of %llu", i + 1,
                 static_cast<unsigned long long>(e->start), static_cast<unsigned long long>(e->count),
                 static_cast<unsigned long long>(dev_sectors));
    }
    for (uint32_t i = 0; i < list.count; ++i) {
      // A window whose bytes do not fit 64 bits is refused; any other is given.
      int64_t start = -1, len = -1;
      if (libpart_list_vol(&list, static_cast<int>(i) + 1, &start, &len, errtext) == 0)
        FUZZ_CHECK(start >= 0 && len >= 0, "volume %u: window %lld+%lld", i + 1, static_cast<long long>(start),
                   static_cast<long long>(len));
    }
    libpart_free(&list);
  }
  return 0;
}
