// Block layer internals shared by its source files and its drivers.
#pragma once

#include <cstdint>
#include <string>

#include "libblock/bd.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"

// Fills the device's last error at the caller's position.
#define BD_ERR(dev, verrno, ...) ERRP_SET(&(dev)->err, (verrno), __VA_ARGS__)
// The device's last error from errno, with the system's text.
#define BD_ERR_ERRNO(dev) bd_err_errno((dev), __FILE__, __LINE__, __func__)
void bd_err_errno(bd_dev* dev, const char* file, int line, const char* func);

// The record of a control call as a T, or null with -2 in the device's last
// error when the record is missing or shorter than a T.
template <typename T>
T* bd_rec(bd_dev* dev, void* rec, int len) {
  if (rec && len >= static_cast<int>(sizeof(T))) return static_cast<T*>(rec);
  BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
  return nullptr;
}

// true when the device's owner asked to stop (bd_dev::abort); the device's
// last error then says the work was cancelled.
bool bd_stop_asked(bd_dev* dev);

// The answer of every driver to a control code it does not serve.
inline int bd_not_supported(bd_dev* dev) {
  BD_ERR(dev, VERR_NOT_SUPPORTED, nullptr);
  return VERR_NOT_SUPPORTED;
}

// The write slot of a driver that opens for reading only.
inline ssize_t bd_no_write(bd_dev* dev, void*, int64_t, const void*, size_t) {
  bd_not_supported(dev);
  return -1;
}

// An open for reading only: read-only is its one access bit.
inline bool bd_read_only(uint32_t flags) { return (flags & 7) == OS_FILE_RDONLY; }

// The control codes every image and memory driver answers alike: no pack
// transport, and an information record of the given class with the
// device's size and sector size, position 0 and the text "bd_type=<type>";
// any other code is not supported. 0 or a verrno.
int bd_ioctl_image(bd_dev* dev, int code, void* rec, int len, int32_t cls, const char* type);

// The volume window of a device of fsize bytes. With a volume (have_vol)
// the window starts dev_offset bytes into it and never passes its end;
// without one it starts dev_offset bytes into the device. 0, or a verrno
// with errp filled.
int bd_vol_window(int64_t fsize, bool have_vol, int64_t vstart, int64_t vsize, int64_t dev_offset,
                  int64_t* start, int64_t* size, errp_rec* errp);

// Tells the layers below which query keys of device names some reader
// knows (url_name_rule_set), so that their lines show names as bd_name_hide
// does.
void bd_name_rule_register();

// The cipher keys of a name without making the cipher: 0 when it asks for
// none or for one that can be made (a known alg and a whole key), else a
// verrno with errp filled. A key without alg is refused.
int bd_cipher_check(const char* name, errp_rec* errp);
// Sector cipher of a device named with alg and key. 0 with no cipher asked,
// else the device gets its cipher, or a verrno with errp filled.
int bd_cipher_open(bd_dev* dev, const char* name, errp_rec* errp);
// Deciphers (enc 0) or enciphers (enc 1) whole 512-byte units in place. 0 or
// -1 with the device's last error.
int bd_cipher_apply(bd_dev* dev, int enc, int64_t offset, void* buf, size_t len);
void bd_cipher_close(bd_dev* dev);

// The driver may have changed what it tells of itself (class, position):
// the next query asks it again.
inline void bd_info_stale(bd_dev* dev) { dev->drv_known = 0; }

// The names the file driver serves: plain paths and file:// URLs. A name
// of another scheme that no driver claims is refused, not read as a file.
bool bd_file_serves(const char* name);
// A local name (a plain path or a file:// URL) that cannot be opened whole,
// being longer than the system takes or naming a host other than
// localhost: a verrno with errp filled, else 0.
int bd_local_name_check(const char* name, errp_rec* errp);
// The path part of a local name (a plain path or a file URL) in *path;
// false for any other name and for one that does not parse. The probes
// take it: they run at every level of nested device opens.
bool bd_local_path(const char* name, std::string* path);

// Releases the hashing and counting jobs of a device.
void bd_jobs_close(bd_dev* dev);
