// Block devices: one handle, bd_dev, for every kind of storage, opened from a
// path or URL by bd_open2s and released by bd_close.
//
// Offsets that callers pass are relative to the device's volume window (its
// start is added exactly once before any driver call); -1 means the current
// position. Failures return -1 (or null) and leave the cause in the device's
// last error (bd_get_last_error), or in the caller's errp for bd_open2s.
//
// Device names and their query keys (name?key=value&...):
//   sector_off=N   the window starts N sectors into the device
//   sector_size=N  512, 1024, 2048 or 4096 (the driver's own when absent)
//   flags=w,...    rw, readonly, direct, sync, vss added to the open flags
//   vol_idx=N      the N-th volume of the device's partition table
//   alg=aes&key=H  sector cipher with a key of exactly 64 hex digits
//   (every key any driver reads is listed in bd_keys.cpp; other keys are
//   refused, see bd_name_check)
//   dev://umem_disk?size=S   a sparse RAM disk of S bytes (1..99: percent
//                            of the available memory)
//   dev://kmem_disk?size=S   a size-only memory disk
//
// A device is used by one thread at a time, but for bd_pread_shared.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libblock/bd_drv.h"
#include "libpal/comm/verr.h"
#include "libpal/tframe/pwritex.h"

struct cipher_bs_ctx;
struct file_hash_ctx;
struct file_bcount_ctx;

// Open flags of the block layer beyond the file layer's.
constexpr uint32_t BD_OPEN_MARK = 0x80;     // carried along; no driver acts on it
constexpr uint32_t BD_OPEN_PROBE = 0x8000;  // plain paths too go through driver probing

struct bd_dev {
  void* handle;  // the driver's
  int64_t fsize;
  int32_t sector_size;
  char* path;  // the name as shown to people: secrets hidden
  uint8_t keeps_position;
  int64_t position;  // volume-relative
  int64_t vol_start;
  int64_t vol_size;  // 0: the driver's size
  cipher_bs_ctx* cipher;
  file_hash_ctx* hash;
  uint8_t hash_force_local;
  file_bcount_ctx* bcount;
  uint8_t bcount_force_local;
  pwritex_ctx fill;
  // Set while the fill writer writes: every byte is stored, none is left
  // to a hole, since a wipe must overwrite what was there.
  uint8_t fill_on;
  const bd_drv* drv;
  uint8_t readz_on;
  uint8_t writez_on;
  errp_rec err;
  // The window is a volume of a partition table: reads and writes stop at
  // its end instead of running into the next volume.
  uint8_t vol_bounded;
  // What the driver last told of itself (control code 28): class, info text
  // and, for drivers that keep their position, the volume-relative position.
  // It holds until the next read, write or control call that reaches the
  // driver, so the queries of one set-up ask the driver once.
  uint8_t drv_known;
  int32_t drv_cls;
  int64_t drv_pos;
  char drv_text[128];
  // Set by the open of a driver that can read from several threads at once
  // when this device allows it (bd_dev_reads_shared).
  uint8_t reads_shared;
  // The owner's stop request given to bd_open2s (or null). A job that works
  // through the device here (hashing, counting, filling a range) stops at
  // its next read or write once it is set, as a transfer of one block does.
  volatile int32_t* abort;
};

// ---- Open, close, positioned I/O ----

// abort (or null): another thread sets it to make waits of the open and of
// later I/O give up.
bd_dev* bd_open2s(const char* name, uint32_t flags, volatile int32_t* abort, errp_rec* errp);
// The key of a name that asks for a volume window ("vol_idx" or
// "sector_off", with a value other than 0), or null: a key of 0 or without
// a value asks for none, and the whole device is opened.
const char* bd_window_key(const char* name);
// As bd_open2s; on failure the error's text goes into msg (4096 bytes).
bd_dev* bd_open2s_text(const char* name, uint32_t flags, volatile int32_t* abort, char* msg);
bd_dev* bd_open2s_text2(const char* name, uint32_t flags, char* msg);
// The driver close slot's result.
int bd_close(bd_dev* dev);
// The same; a close that fails leaves the device's last error (the reason
// its driver gave) in errp.
int bd_close_err(bd_dev* dev, errp_rec* errp);

// Checks a device name before anything is opened: it must parse, every
// key of its query must be one that some part of the system reads, with a
// value its reader can use whole (not too long for it; a case value the
// image header holds as typed), and a cipher must be one that can be made. Unknown keys pass
// only where they belong to someone else (an HTTP URL's server, a
// plug-in that serves the name with these open flags). On an HTTP(S) name
// only the keys that the block layer, the URL driver and a write cache
// read are checked: a key that only another driver reads is the server's.
// 0, or a verrno with errp filled; the message names the key but never a
// value.
int bd_name_check(const char* name, uint32_t flags, errp_rec* errp);
// A driver serves the (trimmed) name for an open with these flags: 0, or a
// verrno with the reason in errp: no driver serves the name's scheme, or
// the open writes and the driver never does.
int bd_name_drv_check(const char* name, uint32_t flags, errp_rec* errp);
// The same name as typed, before its blanks and quotes are dropped: a case
// value at its end would lose the blanks typed after it, and is refused
// as bd_name_check refuses blanks typed around any case value. 0, or a
// verrno with errp filled naming the key.
int bd_name_check_typed(const char* typed, errp_rec* errp);
// The name for messages: url_safe_hide_key, and "_" also for the value of
// every key no part of the system reads (it may be a mistyped secret), and
// "_" for an item that is no key=value. out: URL_BUF_SIZE bytes. Once
// bd_init ran, url_name_hide shows names the same way in every layer.
char* bd_name_hide(const char* name, char* out);
// In place, keeping the length: what bd_name_hide does not show of the
// password and the query becomes '*' (url_scrub_keys).
void bd_name_scrub(char* name);

ssize_t bd_pread(bd_dev* dev, void* buf, size_t len, int64_t offset);
// A positioned read (offset not -1) that several threads may make at once
// on a device that allows it (bd_dev_reads_shared): it writes nothing into
// the device, and a failure goes into errp, the calling thread's own record.
ssize_t bd_pread_shared(bd_dev* dev, void* buf, size_t len, int64_t offset, errp_rec* errp);
// With a sector cipher the caller's buffer is enciphered in place: it holds
// the ciphertext afterwards.
ssize_t bd_pwrite(bd_dev* dev, void* buf, size_t len, int64_t offset);
// In pack mode the packed form moves through the driver's packed slots;
// *zlen receives the packed length.
ssize_t bd_preadz(bd_dev* dev, void* buf, size_t len, uint32_t* zlen, int64_t offset);
ssize_t bd_pwritez(bd_dev* dev, void* buf, size_t len, uint32_t zlen, int64_t offset);
// At the current position, which advances by the bytes moved.
ssize_t bd_read(bd_dev* dev, void* buf, size_t len);
ssize_t bd_readz(bd_dev* dev, void* buf, size_t len, uint32_t* zlen);
ssize_t bd_write(bd_dev* dev, void* buf, size_t len);
ssize_t bd_writez(bd_dev* dev, void* buf, size_t len, uint32_t zlen);

// Sets the volume-relative position (-1 refused with -2). 0 or negative.
int bd_set_offset(bd_dev* dev, int64_t offset);
int64_t bd_offset_2_abs(bd_dev* dev, int64_t offset);
int64_t bd_offset_2_rel(bd_dev* dev, int64_t offset);
// Unaligned read through whole sectors; -1 for offset -1 or a failed read.
ssize_t bd_pread_buf(bd_dev* dev, void* buf, size_t len, int64_t offset);
// 0 when length and absolute offset are multiples of 512, else -1.
int bd_crypt_check(bd_dev* dev, size_t len, int64_t offset);
// True when the name asks for a sector cipher (query key alg): the device
// it opens then takes only what bd_crypt_check passes.
bool bd_name_enciphered(const char* name);

int64_t bd_size(bd_dev* dev);
// The device's whole size as its driver tells it now, without the volume
// window and without what the open recorded: a remote driver asks its
// server, which also tells the server the connection is in use.
int64_t bd_size_ask(bd_dev* dev);
int bd_get_last_errno(bd_dev* dev);
const char* bd_get_last_error(bd_dev* dev);
// The error callback of the platform jobs: copies the last error into errp.
void bd_vperror(void* dev, errp_rec* errp);

// ---- Registry ----

// Once per process; later calls return 0.
int bd_init();
int bd_exit();
int bd_register_drv(const bd_drv* drv);
const bd_drv* bd_find_drv(const char* name, uint32_t flags);
const bd_drv* bd_find_drv_by_path(const char* name);
int bd_get_drv_type(const char* name);
const char* bd_get_drv_name(const char* name);  // "unkown" without a driver
// The driver an open of name with these open flags goes to (a VMDK file
// opened for writing is not the one opened for reading), or null; and its
// name ("unkown" without one).
const bd_drv* bd_get_open_drv(const char* name, uint32_t flags);
const char* bd_get_open_drv_name(const char* name, uint32_t flags);
int bd_get_type(bd_dev* dev);
const char* bd_get_type_name(bd_dev* dev);
// Loads the plug-ins that an ini file lists in [bd_plugins_load]; 0 or -1.
int bd_load_conf_plugins(const char* ini_path);
// The same from a configuration the program loaded already (from a file
// nobody else can change): its faults were told when it was loaded.
struct conf_handle;
int bd_load_plugins_conf(conf_handle* conf);
// 1 when the device holds an ISO 9660 or UDF file system.
int bd_is_iso_udf(const char* name);

// ---- Control calls ----

enum : int {
  BLOCK_SYNC = 5,
  BLOCK_SET_OFFSET = 6,
  BLOCK_GET_OFFSET = 7,
  BLOCK_TRUNCATE = 8,
  BLOCK_GET_SECTOR_SIZE = 9,
  BLOCK_GET_SIZE_TYPE = 10,
  // none: the copy onto the device is complete (an image's offset table).
  // 0 done; 1 done, with a note for the user in the device's last error.
  BLOCK_FINISH = 11,
  BLOCK_GET_PACK_TYPE = 12,
  BLOCK_GET_PACK_INFO = 13,
  BLOCK_SET_PACK_INFO = 14,
  BLOCK_GET_VOLUME = 15,
  BLOCK_CHAIN_SUPPORT = 16,
  BLOCK_CPREAD = 17,
  BLOCK_CPWRITE = 18,
  BLOCK_PWRITEX = 19,
  BLOCK_HASH_INIT = 20,
  BLOCK_HASH_CAL = 21,
  BLOCK_HASH_GET = 22,
  BLOCK_HASH_BS_GET = 23,
  BLOCK_BCOUNT_INIT = 24,
  BLOCK_BCOUNT_CAL = 25,
  BLOCK_PWRITEX_INIT = 26,
  BLOCK_GET_HASH_ALGO = 27,
  BLOCK_GET_DRV_INFO = 28,
  GET_DEV_INFO = 29,
  BLOCK_GET_LAST_ERROR = 30,
  BLOCK_GET_PATH = 31,
  BLOCK_CACHE_NAME = 32,
  // int32_t: 1 lets a write return while its data is still being stored,
  // a failure then failing the next call (BD_CAP_WRITES_BEHIND); 0 waits
  // for the data in flight and fails when it, or data before it not yet
  // reported, was not stored.
  BLOCK_SET_WRITE_BEHIND = 33,
  // none: the output will not be complete (a copy that stopped or failed):
  // a driver that lays out a whole image at its close drops what it wrote
  // instead, so that nothing incomplete looks whole; a write cache drops the
  // files its open made while they hold nothing (BD_CAP_DROPS_UNFINISHED).
  BLOCK_ABANDON = 34,
};

enum : int32_t { BLOCK_SIZE_FIXED = 1, BLOCK_SIZE_EXTENSIBLE = 2, BLOCK_SIZE_UNLIMITED = 3 };

// Device classes (low byte of the class word).
enum : int32_t {
  BD_CLASS_DIR = 1,
  BD_CLASS_FILE = 2,
  BD_CLASS_STREAM = 3,
  BD_CLASS_DISK = 5,
  BD_CLASS_IMAGE = 6
};
// Flags above the class byte. NO_REOPEN: opening the device again for
// writing would start it anew (a created image), so a failed copy must end
// rather than reopen it and resume.
constexpr int32_t BD_CLASS_NO_REOPEN = 0x100;
// UNFINISHED: an existing image whose writer stopped before finishing it.
// It reads as the data it holds; a copy that goes on with it (conv=resume)
// finishes it.
constexpr int32_t BD_CLASS_UNFINISHED = 0x200;
// NO_SEEK: the device is read and written where it stands (a pipe, a
// socket, a terminal): its offsets mean nothing, and a write cannot be
// placed past where it stands.
constexpr int32_t BD_CLASS_NO_SEEK = 0x400;

struct bd_drv_info {
  int32_t cls;
  int64_t size;
  int64_t position;
  int32_t sector_size;
  char info[128];
};

struct bd_dev_info {
  int32_t cls;
  int32_t size_type;
  int32_t sector_size;
  int64_t vol_start;
  int64_t size;
  int64_t position;
  const char* size_type_name;
  char dev_type[64];
  char info[128];
};

// Codes 17 and 18.
struct bd_cpio_param {
  const uint8_t* req;
  uint32_t req_len;
  uint8_t* reply;
  uint32_t capacity;
};

// Code 19: offset volume-relative.
struct bd_pwritex_param {
  int32_t fill;
  int64_t offset;
  int32_t len;
};

// Code 26: fill 0..255, or 256 for random bytes.
struct bd_pwritex_init_param {
  int32_t fill;
  int32_t bufsize;
};

// Code 15.
struct bd_volume {
  int64_t start;
  int64_t size;
};

// Code 32.
struct bd_cache_name_param {
  const char* name;
  char* out;
  size_t size;
};

// Codes 13 and 14: the pack facts of an image. is_new: created and holding
// no blocks yet; pack_type: packer id (0 "none", 1 "lz4").
struct bd_pack_info {
  int32_t is_new;
  int32_t pack_type;
  int32_t sector_size;
  int32_t block_len;
};

// The pack-transport record of a copy: enabled is the negotiation's result;
// block_len may be replaced by an image's.
struct bd_pack_param {
  int32_t enabled;
  int32_t sector_size;  // the input's
  int32_t block_len;    // the copy's
};

int bd_ioctl(bd_dev* dev, int code, void* rec, int len);
int bd_truncate(bd_dev* dev, int64_t len);
int bd_sync(bd_dev* dev);
int bd_get_pack_type(bd_dev* dev);
int64_t bd_get_offset(bd_dev* dev);
int bd_get_pack_info(bd_dev* dev, bd_pack_info* info);
int bd_set_pack_info(bd_dev* dev, const bd_pack_info* info);

// ---- Pack transport ----

// Decides whether packed blocks travel from input to output unchanged, and
// switches the input's readz_on and the output's writez_on accordingly; never
// on when either device has a sector cipher. A new zqz output receives its
// packer, sector size and block length here. 0, or -1 when a control call
// fails (pack transport then stays as it was).
int bd_set_best_pack_mode(bd_dev* input, bd_dev* output, bd_pack_param* param);
// Pack transport off on both devices.
void bd_clear_pack_mode(bd_dev* input, bd_dev* output);
// A new zqz output cannot take a write before its block length is set. With
// pack transport off (or never negotiated) the copy calls this before its
// first write, with the length of the writes it will make; other devices
// are left alone. 0, or -1 when the image refuses.
int bd_set_new_output_pack_info(bd_dev* output, int32_t sector_size, int32_t write_len);
// 1 when the device is a packed image (zqz): it stores records of its own
// block length and takes whole blocks only; else 0.
int bd_is_packed_image(bd_dev* dev);

int bd_get_drv_volume(bd_dev* dev, bd_volume* vol);
// Name of a size type; "error size type" outside 1..3.
const char* bd_size_type_name(int32_t size_type);
int bd_sector_size_valid(int32_t size);
extern const int32_t bd_sector_sizes[4];
extern const char* const bd_sector_sizes_text;
// 0 when a write of len bytes at offset fits or the device can grow to
// take it, 1 when it cannot, -1 when the device cannot say.
int bd_extend_test(bd_dev* dev, int64_t offset, int64_t len);
