// Hashing, counting, fill and chained I/O on a device.
#define LOG_TAG "block2"

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libblock/bd_job.h"
#include "libblock/bd_priv.h"
#include "libpal/env/os_flag.h"
#include "libpal/os/os_assert.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

// A job runs on the server unless it was started with force_local.
bool remote(const bd_dev* dev, uint8_t force_local) { return !force_local && bd_jobs_on_server(dev); }

// A job's range may take a whole step of many blocks: a stop ends it at the
// next piece it reads rather than after the step.
ssize_t dev_pread(void* user, void* buf, size_t len, int64_t offset) {
  auto* dev = static_cast<bd_dev*>(user);
  // Checked for each piece read. bd_stop_asked records VERR_CANCELLED on the device before -1 is
  // returned.
  if (bd_stop_asked(dev)) return -1;
  return bd_pread(dev, buf, len, offset);
}

ssize_t dev_pread_shared(void* user, void* buf, size_t len, int64_t offset, errp_rec* errp) {
  auto* dev = static_cast<bd_dev*>(user);
  // A worker reports the stop in its own errp, not in the device error.
  if (os_flag_get(dev->abort)) {
    ERRP_SET(errp, VERR_CANCELLED, nullptr);
    return -1;
  }
  return bd_pread_shared(dev, buf, len, offset, errp);
}

// The pool's workers read their own pieces where the device lets them.
file_pread_shared_fn shared_read_of(const bd_dev* dev) {
  // nullptr when the device does not allow shared reads.
  return bd_dev_reads_shared(dev) ? dev_pread_shared : nullptr;
}

bool valid_offset(bd_dev* dev, int64_t offset) {
  // Only negative offsets are refused here; offsets past the end are left to the read.
  if (offset >= 0) return true;
  BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
  return false;
}

// A local job's range that found no byte left after `done` bytes: a stream
// (no size of its own) ends where it ends and its bytes count; an input of
// known size that ends early has lost bytes, and the range stays failed.
bool stream_ended(bd_dev* dev, int64_t done) {
  // Only an EOF after some bytes qualifies. Zero bytes, or any other error, stays a failure.
  if (done <= 0 || dev->err.verrno != VERR_EOF) return false;
  // The EOF error is saved because the size-type query may overwrite dev->err. It is put back when
  // the device is not a stream.
  errp_rec cause{};
  errp_copy(&cause, &dev->err);
  int32_t type = 0;
  if (bd_ioctl(dev, BLOCK_GET_SIZE_TYPE, &type, sizeof(type)) >= 0 && type == BLOCK_SIZE_UNLIMITED) return true;
  errp_copy(&dev->err, &cause);
  return false;
}

bool has_job(bd_dev* dev, const void* job) {
  if (job) return true;
  BD_ERR(dev, VERR_INVALID_PARAMETER, "no job started on this device");
  return false;
}

}  // namespace

bool bd_stop_asked(bd_dev* dev) {
  // Each stop that is seen sets VERR_CANCELLED on the device again.
  if (!os_flag_get(dev->abort)) return false;
  BD_ERR(dev, VERR_CANCELLED, nullptr);
  return true;
}

void bd_jobs_close(bd_dev* dev) {
  if (dev->hash) file_hash_close(dev->hash);
  if (dev->bcount) file_bcount_close(dev->bcount);
  // Both pointers are cleared, so a later cal or get finds no job and fails through has_job.
  dev->hash = nullptr;
  dev->bcount = nullptr;
}

int bd_hash_init(bd_dev* dev, const bd_hash_param* param) {
  CHK_ASSERT(dev && param, VERR_INVALID_PARAMETER);
  // Kept so the later cal and get calls route the same way as this init.
  dev->hash_force_local = param->force_local;
  if (remote(dev, param->force_local))
    return bd_ioctl(dev, BLOCK_HASH_INIT, const_cast<bd_hash_param*>(param), sizeof(*param));
  // Locally, any previous hash job on the device is closed first.
  if (dev->hash) file_hash_close(dev->hash);
  dev->hash = nullptr;
  // The hash stops at the device size; if the size fails, the init fails.
  const int64_t end = bd_size(dev);
  if (end < 0) return -1;
  file_hash_param p{};
  p.flags = param->algo;
  p.user = dev;
  p.pread = dev_pread;
  p.vperror = bd_vperror;
  p.pread_shared = shared_read_of(dev);
  p.end_limit = end;
  p.bs = static_cast<int32_t>(param->bs);
  p.use_pool = param->use_thread_pool;
  // When the state's first byte is zero, no saved state is passed to the job.
  p.saved = param->state[0] ? param->state : nullptr;
  dev->hash = file_hash_open(&p, &dev->err);
  return dev->hash ? 0 : -1;
}

int bd_hash_cal(bd_dev* dev, int64_t offset, uint32_t len, char* out, size_t size) {
  CHK_ASSERT(dev, VERR_INVALID_PARAMETER);
  if (!valid_offset(dev, offset)) return VERR_INVALID_PARAMETER;
  if (remote(dev, dev->hash_force_local)) {
    // The server takes absolute offsets, so the volume start is added here.
    bd_hash_cal_param p{bd_offset_2_abs(dev, offset), len, out, size};
    return bd_ioctl(dev, BLOCK_HASH_CAL, &p, sizeof(p));
  }
  if (!has_job(dev, dev->hash)) return VERR_INVALID_PARAMETER;
  // Reading moves the device, so the kept driver info is marked stale first.
  bd_info_stale(dev);
  // A failed range still succeeds when stream_ended finds a stream that ran out. last_len then
  // counts the bytes actually read.
  if (file_hash_cal(dev->hash, offset, len) != 0 && !stream_ended(dev, dev->hash->last_len)) return -1;
  if (out && file_hash_get_ctx(dev->hash, out, size) < 0) return -1;
  // Returns the number of bytes this range took in.
  return static_cast<int>(dev->hash->last_len);
}

int bd_hash_get(bd_dev* dev, uint32_t algo, void* out, size_t size) {
  CHK_ASSERT(dev, VERR_INVALID_PARAMETER);
  if (remote(dev, dev->hash_force_local)) {
    bd_hash_get_param p{algo, out, size};
    return bd_ioctl(dev, BLOCK_HASH_GET, &p, sizeof(p));
  }
  if (!has_job(dev, dev->hash)) return VERR_INVALID_PARAMETER;
  if (file_hash_final(dev->hash, algo, static_cast<uint8_t*>(out), size) < 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "no digest for algorithm 0x%x", algo);
    return -1;
  }
  return 0;
}

int bd_hash_bs_get(bd_dev* dev, char* out, size_t size) {
  CHK_ASSERT(dev, VERR_INVALID_PARAMETER);
  if (remote(dev, dev->hash_force_local)) {
    bd_hash_get_param p{0, out, size};
    return bd_ioctl(dev, BLOCK_HASH_BS_GET, &p, sizeof(p));
  }
  // Locally, a null out returns 0 before the job is even checked.
  if (!out) return 0;
  if (!has_job(dev, dev->hash)) return VERR_INVALID_PARAMETER;
  return file_hash_get_plist(dev->hash, out, size);
}

int bd_count_init(bd_dev* dev, const bd_bcount_param* param) {
  CHK_ASSERT(dev && param, VERR_INVALID_PARAMETER);
  // Kept so later count calls route the same way as this init.
  dev->bcount_force_local = param->force_local;
  if (remote(dev, param->force_local))
    return bd_ioctl(dev, BLOCK_BCOUNT_INIT, const_cast<bd_bcount_param*>(param), sizeof(*param));
  if (dev->bcount) file_bcount_close(dev->bcount);
  file_bcount_param p{};
  p.user = dev;
  p.pread = dev_pread;
  p.vperror = bd_vperror;
  p.pread_shared = shared_read_of(dev);
  p.bs = static_cast<int32_t>(param->bs);
  p.threaded = param->use_thread_pool;
  // As for hashing, a zero first byte passes no saved state.
  p.saved = param->state[0] ? param->state : nullptr;
  dev->bcount = file_bcount_open(&p, &dev->err);
  return dev->bcount ? 0 : -1;
}

int bd_count_cal(bd_dev* dev, int64_t offset, uint32_t len, char* out, size_t size) {
  CHK_ASSERT(dev, VERR_INVALID_PARAMETER);
  if (!valid_offset(dev, offset)) return VERR_INVALID_PARAMETER;
  if (remote(dev, dev->bcount_force_local)) {
    bd_hash_cal_param p{bd_offset_2_abs(dev, offset), len, out, size};
    return bd_ioctl(dev, BLOCK_BCOUNT_CAL, &p, sizeof(p));
  }
  if (!has_job(dev, dev->bcount)) return VERR_INVALID_PARAMETER;
  // Reading moves the device, so the kept driver info is marked stale first.
  bd_info_stale(dev);
  if (file_bcount_cal(dev->bcount, offset, len) != 0 && !stream_ended(dev, dev->bcount->last_len)) return -1;
  if (out && file_bcount_get_ctx(dev->bcount, out, size) < 0) return -1;
  return static_cast<int>(dev->bcount->last_len);
}

int bd_pwritex_init(bd_dev* dev, int32_t fill, int32_t bufsize) {
  bd_pwritex_init_param p{fill, bufsize};
  return bd_ioctl(dev, BLOCK_PWRITEX_INIT, &p, sizeof(p));
}

int bd_pwritex(bd_dev* dev, int32_t fill, int32_t len, int64_t offset) {
  CHK_ASSERT(dev, VERR_INVALID_PARAMETER);
  if (!valid_offset(dev, offset)) return VERR_INVALID_PARAMETER;
  // The server fills at absolute offsets; the local fill writer goes
  // through the device, which adds the volume start itself.
  const bool on_server = bd_jobs_on_server(dev);
  // On a server the layer's fill writer is skipped and the driver gets the offset, so it must be
  // absolute here.
  bd_pwritex_param p{fill, on_server ? bd_offset_2_abs(dev, offset) : offset, len};
  return bd_ioctl(dev, BLOCK_PWRITEX, &p, sizeof(p));
}

int bd_chain_supported(bd_dev* dev) {
  int32_t v = 0;
  // Any failure reads as not supported.
  return bd_ioctl(dev, BLOCK_CHAIN_SUPPORT, &v, sizeof(v)) < 0 ? 0 : v;
}

// In bd_ioctl the request's base offset is rebased to the volume, and an encrypted device refuses
// it.
int bd_cpread(void* dev, const uint8_t* req, uint32_t req_len, uint8_t* reply, uint32_t capacity) {
  bd_cpio_param p{req, req_len, reply, capacity};
  return bd_ioctl(static_cast<bd_dev*>(dev), BLOCK_CPREAD, &p, sizeof(p));
}

int bd_cpwrite(void* dev, const uint8_t* req, uint32_t req_len, uint8_t* reply, uint32_t capacity) {
  bd_cpio_param p{req, req_len, reply, capacity};
  return bd_ioctl(static_cast<bd_dev*>(dev), BLOCK_CPWRITE, &p, sizeof(p));
}
