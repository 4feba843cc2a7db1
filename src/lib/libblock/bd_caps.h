// What a driver can do. The layer and the drivers' callers ask these
// questions instead of testing which driver a device has; the answers for
// every driver type sit in one table (bd_caps.cpp). A driver type without a
// row (plug-ins, the image formats) can do none of these.
#pragma once

#include <cstdint>

struct bd_dev;
struct bd_drv;

enum : uint32_t {
  // The driver serves chained requests itself, straight on its local file.
  BD_CAP_CHAIN = 1u << 0,
  // Hashing, counting, filling and chained I/O run where the data lives
  // (a server), not in this process.
  BD_CAP_SERVER_JOBS = 1u << 1,
  // The device can grow: whether a write past its end fits is tried by
  // truncating it longer and back.
  BD_CAP_GROWS = 1u << 2,
  // A packed image: it stores records of its own block length and takes
  // its packing facts through the pack control calls.
  BD_CAP_PACKED_IMAGE = 1u << 3,
  // The device has a size and no data (every read gives zeros): no cipher
  // and no partition table apply to it.
  BD_CAP_SIZE_ONLY = 1u << 4,
  // The driver stands on libcurl, mapped before its first open.
  BD_CAP_LIB_CURL = 1u << 5,
  // The driver stands on the image library of the format its name has,
  // mapped before each open.
  BD_CAP_LIB_BY_FORMAT = 1u << 6,
  // On a device of known size a positioned read changes nothing that shows:
  // not the device, not what a later read or write gives (a driver's own
  // caches may fill). A range may be read ahead of time on another thread,
  // one thread at a time, and the read's outcome used later. Streams (no
  // size) are outside this.
  BD_CAP_PURE_READ = 1u << 7,
  // Positioned reads of one device may run on several threads at once
  // (bd_pread_shared): the driver's shared read slot keeps nothing of its
  // own between calls, for the devices its open marks (reads_shared).
  BD_CAP_SHARED_READ = 1u << 8,
  // Asked to (BLOCK_SET_WRITE_BEHIND), the driver stores a written block
  // while the caller goes on: a block that then fails to store fails the
  // next call, and the device's size ends where the stored data ends.
  BD_CAP_WRITES_BEHIND = 1u << 9,
  // Written, the device stores whole sectors only: data that ends inside a
  // sector is completed with zero bytes when the device is finished.
  BD_CAP_WHOLE_SECTORS = 1u << 10,
  // Written, the device stores digests of its data (of the padding too).
  BD_CAP_STORES_DIGESTS = 1u << 11,
  // Created, the device records its source: the driver reads the keys
  // fsize and acquiry_soft_ver that the copy engine adds to an output's
  // name. No other driver is given them (a URL's server would receive them).
  BD_CAP_SOURCE_KEYS = 1u << 12,
  // Written, the device takes whole 512-byte sectors only: a write that
  // starts or ends inside one fails (a write cache keeps sectors, not
  // bytes).
  BD_CAP_SECTOR_WRITES = 1u << 13,
  // Written, the device takes BLOCK_ABANDON: closed after it, a new image
  // is dropped rather than completed with what it holds (a write cache: one
  // its open made, while it holds no block).
  BD_CAP_DROPS_UNFINISHED = 1u << 14,
  // Written, the image packs its data at the level of the key pack_level;
  // no other device reads that key.
  BD_CAP_PACK_LEVEL = 1u << 15,
  // Written, the image takes data only where what it holds ends: a new one
  // is written from its start on, with no gap before the first byte and no
  // volume window within it.
  BD_CAP_APPENDS = 1u << 16,
  // Written, the image stores records of any length at any byte of its
  // file, which direct I/O (whole aligned sectors only) cannot write.
  BD_CAP_UNALIGNED_WRITES = 1u << 17,
  // Created, the image is laid out for its disk's size before its first
  // write: a disk of 0 bytes makes no image that its readers open.
  BD_CAP_SIZED_LAYOUT = 1u << 18,
  // The driver reads its devices and never writes them: an open for
  // writing fails whatever the name.
  BD_CAP_READ_ONLY = 1u << 19,
  // Opened for writing without truncation, an image that exists is kept
  // and grows from where it ends (the other appending images refuse it or
  // any write to it).
  BD_CAP_GROWS_KEPT = 1u << 20,
};

// true when the driver (which may be null) has every capability in caps.
bool bd_drv_can(const bd_drv* drv, uint32_t caps);
// The longest block a new image of this driver (which may be null) can
// take; 0 when its writes have no such bound.
uint32_t bd_drv_block_len_max(const bd_drv* drv);
// The same for the driver of an open device.
bool bd_dev_can(const bd_dev* dev, uint32_t caps);

// Several threads may read the device at once through bd_pread_shared: its
// driver can, its open said so for this device, and no sector cipher sits
// in between.
bool bd_dev_reads_shared(const bd_dev* dev);

// The device's hashing, counting, filling and chained jobs run on its
// server: the driver runs them there and no sector cipher sits in between.
bool bd_jobs_on_server(const bd_dev* dev);
