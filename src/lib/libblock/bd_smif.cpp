// Forensic and virtual-disk images through the libyal libraries: VMDK, VHD
// and VHDX, QCOW, split raw (read-only) and EWF (read, or created anew with
// its case metadata and the MD5 and SHA-1 of the data written).
#define LOG_TAG "block2"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <libewf/definitions.h>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_var.h"

namespace {

constexpr const char* kPatterns =
    "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.l01|*.lx01|*.qcow|*.qcow2|*.qcow3";

struct smif_handle {
  yal_h* handle = nullptr;
  int debug = 0;
  int read_timeout = 15;
  std::string username;  // kept for back ends that log in; none does yet
  std::string password;
  const bd_smif_ops* ops = nullptr;
  uint32_t oflags = 0;
  std::unique_ptr<pl_md5_ctx> md5;  // EWF writing only
  std::unique_ptr<pl_sha1_ctx> sha1;
  int64_t next = 0;  // where the next write of a new image must start
  uint32_t sector_size = 512;
  bool opened = false;  // by the library; a new EWF image at its first write
  // A new EWF image: its path without extension, its first segment's
  // name, the name typed and the device name's settings.
  std::string base, first, typed;
  std::unique_ptr<smif_ewf_param> param;
  bool start_failed = false;
  // Where the library writes it until it is whole, and whether it is.
  smif_ewf_stage stage;
  bool finished = false;
  // The copy will not complete it (BLOCK_ABANDON): its close drops it.
  bool abandoned = false;
  // A QCOW image: the file itself, and where its tables place the clusters.
  os_file* qcow_file = nullptr;
  std::unique_ptr<smif_qcow_map> qcow;
  // A VHD or VHDX image: the blocks its table places where the library
  // cannot read them.
  std::unique_ptr<smif_vhdi_map> vhdi;
  // A split raw image whose set is damaged: read past good_end from its
  // segments.
  std::unique_ptr<smif_raw_set> raw;
  // A VMDK image in one file: its data is read from the file itself,
  // which the library holds in this pool.
  bool vmdk_self = false;
  yal_h* vmdk_pool = nullptr;
  // The login copies leave no trace in freed memory.
  ~smif_handle() {
    str_wipe(username.data());
    str_wipe(password.data());
  }
};

smif_handle* handle_of(void* h) { return static_cast<smif_handle*>(h); }

bool ewf_writing(const smif_handle* h) { return h->md5 != nullptr; }

struct {
  bool done;
  bool failed;
} g_lib;

// A library text with the image's directory as typed: a new image's
// segments are named to the library through /proc.
std::string shown(const smif_handle* h, std::string text) {
  const std::string& from = h->stage.lib_dir;
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + h->stage.dir.size()))
    text.replace(at, from.size(), h->stage.dir);
  return text;
}

// The library's error text after its first ':' (the function name goes).
std::string yal_text(const smif_handle* h, yal_err* err) {
  std::vector<char> buf(4096);
  char* const text = buf.data();
  if (err) h->ops->error_sprint(err, text, buf.size());
  const char* t = strchr(text, ':');
  t = t ? t + 1 : text;
  while (*t == ' ') ++t;
  std::string s = shown(h, t);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string yal_backtrace_text(const smif_handle* h, yal_err* err) {
  std::vector<char> text(8192);
  if (err) h->ops->error_backtrace_sprint(err, text.data(), text.size());
  return shown(h, text.data());
}

// A library failure as the device's last error; the error object is freed.
void yal_fail(bd_dev* dev, const smif_handle* h, yal_err** err, const char* step) {
  LOG_DBG("%s", step);
  if (*err) {
    const std::string line(44, '-');
    // The library's own trace is for whoever debugs it; the user reads its
    // reason on the error line of whoever opened or used the device.
    // Each a log line of its own; the library's own lines stay in one.
    LOG_DBG("%s\n", line.c_str());
    LOG_DBG("%s\n", yal_backtrace_text(h, *err).c_str());
    LOG_DBG("%s\n", line.c_str());
  }
  std::string text = yal_text(h, *err);
  if (text.empty()) text = step;
  BD_ERR(dev, VERR_GENERAL_FAILURE, "%s", text.c_str());
  if (*err) h->ops->error_free(err);
}

// Logs a failure that has no device to report to; the error object is freed.
// Its caller tells the user what it means for the image.
void yal_log(const smif_handle* h, yal_err** err, const char* what) {
  LOG_DBG("%s: %s\n", what, yal_backtrace_text(h, *err).c_str());
  if (*err) h->ops->error_free(err);
}

// Why the library failed to write the image's files, in the system's words
// where it has them: the library names its own step ("unable to write new
// chunk"), keeps the system's error in its trace (as "with error: ..."),
// and takes a write cut short by a full disk as a failure without any.
// err_no is errno as the failing call left it (0 before the call); only
// the errors of a write that a user can act on are taken from it or from
// the trace. The error object stays the caller's.
struct write_why {
  int verrno;
  std::string text;
};

write_why write_failure(const smif_handle* h, int err_no, yal_err* err, const char* none) {
  static constexpr int kErrors[] = {EIO, ENOSPC, EDQUOT, EFBIG, EROFS};
  const std::string trace = err ? yal_backtrace_text(h, err) : std::string();
  for (const int e : kErrors)
    if (e == err_no || trace.find(std::string("with error: ") + strerror(e)) != std::string::npos)
      return {os_verr_get(e), strerror(e)};
  struct statvfs fs {};
  const int dirfd = h->stage.dirfd;
  if (dirfd >= 0 && fstatvfs(dirfd, &fs) == 0 && (geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0)
    return {os_verr_get(ENOSPC), strerror(ENOSPC)};
  return {VERR_GENERAL_FAILURE, err ? yal_text(h, err) : none};
}

void release(smif_handle* h) {
  if (h->handle) {
    yal_err* err = nullptr;
    if (h->opened && h->ops->close(h->handle, &err) < 0) yal_log(h, &err, "close");
    err = nullptr;
    h->ops->handle_free(&h->handle, &err);
    if (err) h->ops->error_free(&err);
  }
  smif_vmdk_self_free(&h->vmdk_pool);
  if (h->qcow_file) os_file_close(h->qcow_file);
  smif_ewf_stage_discard(&h->stage);
  smif_ewf_stage_release(&h->stage);
  delete h;
}

int bdrv_smif_probe(const char* name, uint32_t, void*) {
  std::string path;
  return bd_local_path(name, &path) && pl_glob_match_list(path.c_str(), kPatterns, 1, 0) ? 0 : -1;
}

// A QCOW image's tables, read before the library reads them. 0, or -1
// with the device's error: an image whose header or L1 table is damaged or
// cut is refused, as the library cannot be trusted with it.
int open_qcow_map(smif_handle* h, bd_dev* dev, const char* path) {
  h->qcow_file = os_file_open(path, OS_FILE_RDONLY);
  if (!h->qcow_file) {
    os_file_open_vperror(&dev->err);
    return -1;
  }
  h->qcow.reset(new (std::nothrow) smif_qcow_map);
  if (!h->qcow) {
    BD_ERR(dev, VERR_NO_MEMORY, "Memory allocation failed.");
    return -1;
  }
  const char* why = nullptr;
  const int rc = smif_qcow_map_open(h->qcow.get(), h->qcow_file, &why);
  if (rc < 0) BD_ERR_ERRNO(dev);
  if (rc > 0) BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: %s", path, why);
  return rc == 0 ? 0 : -1;
}

// A VMDK image's header and descriptor, checked before the library reads
// them. 0, or -1 with the device's error.
int check_vmdk(smif_handle* h, bd_dev* dev, const char* path) {
  std::string why;
  smif_vmdk_file v;
  const int rc = smif_vmdk_open_check(path, &v, &why);
  if (rc < 0) BD_ERR_ERRNO(dev);
  if (rc > 0) BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: %s", path, why.c_str());
  h->vmdk_self = v.self;
  return rc == 0 ? 0 : -1;
}

// The data of a VMDK image: the file itself for an image in one file, else
// the files its descriptor names. 0, or -1 with the device's error.
int open_vmdk_data(smif_handle* h, bd_dev* dev, const char* path) {
  std::string trace;
  if (h->vmdk_self) {
    if (smif_vmdk_open_self(h->handle, path, &h->vmdk_pool, &trace) == 0) return 0;
  } else {
    yal_err* err = nullptr;
    if (h->ops->open_extent_data_files(h->handle, &err) == 1) return 0;
    trace = yal_backtrace_text(h, err);
    if (err) h->ops->error_free(&err);
  }
  LOG_DBG("handle_openex failed\n%s\n", trace.c_str());
  BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: %s", path, smif_vmdk_refusal(path, trace).c_str());
  return -1;
}

// A VHD or VHDX image's header and table, read before the library opens
// it. 0, or -1 with the device's error: what the library takes without a
// check and would read as other bytes is refused, and what it would refuse
// without a word of why is named.
int open_vhdi_map(smif_handle* h, bd_dev* dev, const char* path) {
  h->vhdi.reset(new (std::nothrow) smif_vhdi_map);
  if (!h->vhdi) {
    BD_ERR(dev, VERR_NO_MEMORY, "Memory allocation failed.");
    return -1;
  }
  os_file* file = os_file_open(path, OS_FILE_RDONLY);
  if (!file) {
    os_file_open_vperror(&dev->err);
    return -1;
  }
  const int vhdx = smif_vhdi_is_vhdx(file, path);
  const char* why = nullptr;
  const int rc = vhdx < 0   ? -1
                 : vhdx > 0 ? smif_vhdx_map_open(h->vhdi.get(), file, &why)
                            : smif_vhd_map_open(h->vhdi.get(), file, &why);
  const int eno = errno;
  os_file_close(file);
  errno = eno;
  if (rc < 0) BD_ERR_ERRNO(dev);
  if (rc > 0) BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: %s", path, why);
  return rc == 0 ? 0 : -1;
}

// Which opens a back end serves; an error text, or null.
const char* refused(const bd_smif_ops* o, uint32_t flags) {
  if (o->kind == SMIF_EWF) {
    if (flags & OS_FILE_APPEND) return "This format does not support resume";
    if (!(flags & OS_FILE_RDONLY) && (flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) && !(flags & OS_FILE_CREATE))
      return "Only supports creating and writing files";
    return nullptr;
  }
  return bd_read_only(flags) ? nullptr : "Only read-only operations are supported";
}

// The segments of a split raw image as they lie on disk; a damaged set is
// kept to be read past its damage. 0, or -1 with the device's error.
int scan_raw_set(smif_handle* h, bd_dev* dev, char* const names[], int count) {
  std::unique_ptr<smif_raw_set> set(new (std::nothrow) smif_raw_set);
  if (!set) {
    BD_ERR(dev, VERR_NO_MEMORY, "Memory allocation failed.");
    return -1;
  }
  std::string why;
  const int rc = smif_raw_set_scan(names, count, set.get(), &why);
  if (rc < 0) BD_ERR_ERRNO(dev);
  if (rc > 0) BD_ERR(dev, VERR_BAD_FILE_DATA, "%s", why.c_str());
  if (rc != 0) return -1;
  if (set->damaged) {
    LOG_WARN("the split image's segments after %lld bytes are missing or cut: %zu segments, %lld bytes in all\n",
            static_cast<long long>(set->good_end), set->names.size(), static_cast<long long>(set->whole));
    h->raw = std::move(set);
  }
  return 0;
}

// An EWF image the library finds no data in is an empty image only when
// its segments walk whole and their tables list no chunk: the library
// reports 0 bytes for an image whose first sections are cut or damaged.
// 0, or -1 with the device's error.
int check_ewf_empty(smif_handle* h, bd_dev* dev, char* const names[], int count) {
  uint64_t size = 0;
  yal_err* err = nullptr;
  const bool sized = h->ops->get_media_size(h->handle, &size, &err) == 1;
  if (err) h->ops->error_free(&err);
  // A size the library cannot give fails the open's own step.
  if (!sized || size != 0) return 0;
  uint64_t chunks = 0;
  for (int i = 0; i < count; ++i) {
    os_file* file = os_file_open(names[i], OS_FILE_RDONLY);
    if (!file) {
      os_file_open_vperror(&dev->err);
      return -1;
    }
    smif_ewf_walk w;
    const int r = smif_ewf_walk_segment(file, &w);
    const int eno = errno;
    os_file_close(file);
    errno = eno;
    if (r < 0) {
      BD_ERR_ERRNO(dev);
      return -1;
    }
    if (r == 1) {
      BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: %s, and the library finds no data in the image", names[i],
             smif_ewf_walk_text(w).c_str());
      return -1;
    }
    chunks += w.chunks;
  }
  if (chunks > 0) {
    BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: the image's tables list %llu chunks, but the library finds no data in it",
           names[0], static_cast<unsigned long long>(chunks));
    return -1;
  }
  return 0;
}

// A set whose first segment, the one named, is not there: the device's
// error says whether a later segment is.
void first_missing(bd_dev* dev, const char* path) {
  struct stat st;
  // The second segment's name: the first's with its number one higher
  // (x.E01 and x.E02, x.000 and x.001, x.001 and x.002).
  std::string second = path;
  char& last = second.back();
  if (last >= '0' && last < '9') ++last;
  if (second != path && stat(second.c_str(), &st) == 0) {
    BD_ERR(dev, VERR_FILE_NOT_FOUND,
           "[%s], the set's first segment, is missing, while [%s] is there: the set cannot be read without it",
           path, second.c_str());
    return;
  }
  BD_ERR(dev, VERR_FILE_NOT_FOUND, nullptr);
}

// Why the library could not open the segments names: the device's error,
// and the library's error object freed.
void globbed_refusal(smif_handle* h, bd_dev* dev, char* const names[], int count, yal_err** err) {
  const std::string trace = yal_backtrace_text(h, *err);
  LOG_DBG("handle_glob_open failed\n%s\n", trace.c_str());
  if (h->ops->kind == SMIF_EWF)
    BD_ERR(dev, VERR_BAD_FILE_DATA, "%s", smif_ewf_refusal(names, count, trace).c_str());
  else
    BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: the library cannot open the split image (%s)", names[0],
           smif_library_words(trace).c_str());
  if (*err) h->ops->error_free(err);
}

// The segment names of a multi-file image, opened read-only. 0, or -1 with
// the device's error (a set it cannot find or open, or one whose layout
// cannot be told).
int open_globbed(smif_handle* h, bd_dev* dev, const char* path) {
  const bd_smif_ops* o = h->ops;
  // libsmraw's glob leaves its file object behind when the first name
  // holds nothing.
  struct stat st;
  if (stat(path, &st) != 0) {
    first_missing(dev, path);
    return -1;
  }
  char** names = nullptr;
  int count = 0;
  yal_err* err = nullptr;
  const int g = o->glob ? o->glob(path, strlen(path), 0, &names, &count, &err)
                        : o->glob_by_name(path, strlen(path), &names, &count, &err);
  if (g != 1) {
    const std::string trace = yal_backtrace_text(h, err);
    LOG_DBG("%s%s\n", o->glob ? "ewf_glob failed\n" : "smraw_glob failed\n", trace.c_str());
    BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: the library finds no set of segments under this name (%s)", path,
           smif_library_words(trace).c_str());
    if (err) o->error_free(&err);
    return -1;
  }
  const int rc = count > 0 ? o->open_files(h->handle, names, count, 1, &err) : -1;
  h->opened = rc == 1;
  if (count == 0)
    BD_ERR(dev, VERR_GENERAL_FAILURE, "[%s]: the library finds no segment of the set under this name", path);
  if (count > 0 && rc != 1) globbed_refusal(h, dev, names, count, &err);
  const bool refused = rc == 1 && ((o->kind == SMIF_SMRAW && scan_raw_set(h, dev, names, count) != 0) ||
                                   (o->kind == SMIF_EWF && check_ewf_empty(h, dev, names, count) != 0));
  yal_err* ferr = nullptr;
  o->glob_free(names, count, &ferr);
  if (ferr) o->error_free(&ferr);
  return refused || rc != 1 ? -1 : 0;
}

// Why the new image cannot take the names it will be read with (why: the
// set check's 1, 2 or 3, with the whole reason in kept, or the move's 4,
// with the name taken in kept); where: the folder the image is whole in,
// with what to do with it.
void kept_error(bd_dev* dev, int why, const char* kept, const std::string& where) {
  if (why == 4)
    BD_ERR(dev, VERR_ACCESS_DENIED,
           "[%s] was taken by a file this run did not make while the image was written: it is kept; the new image "
           "is %s",
           kept, where.c_str());
  else if (where.empty())
    BD_ERR(dev, why == 1 ? VERR_GENERAL_FAILURE : VERR_ACCESS_DENIED, "%s", kept);
  else
    BD_ERR(dev, why == 1 ? VERR_GENERAL_FAILURE : VERR_ACCESS_DENIED, "%s; the new image is %s", kept,
           where.c_str());
  smif_ewf_kept_lines(&dev->err, kept);
}

// The run's folder beside the set has the longest name the set takes: one
// that does not fit refuses the image before anything is made for it, and
// the line names that folder, as the image's own name would fit. 0, or -1
// with the device's error.
int stage_fits(bd_dev* dev, const char* base) {
  std::string folder;
  long most = 0;
  if (smif_ewf_stage_fits(base, &folder, &most) == 0) return 0;
  if (errno != ENAMETOOLONG) {
    BD_ERR_ERRNO(dev);
    return -1;
  }
  const size_t slash = folder.rfind('/');
  const size_t len = folder.size() - (slash == std::string::npos ? 0 : slash + 1);
  // The folder's name is the image's (".E01" included) and 19 characters.
  const size_t extra = smif_ewf_stage_prefix("").size() + kSuffixDigits - 4;
  if (len > static_cast<size_t>(most))
    BD_ERR(dev, VERR_FILENAME_TOO_LONG,
           "the folder [%s] the image is written in first cannot be made: its name of %zu characters passes the "
           "%ld a name holds there, so an image's name there holds at most %ld characters (%s)",
           folder.c_str(), len, most, most - static_cast<long>(extra), strerror(ENAMETOOLONG));
  else
    BD_ERR(dev, VERR_FILENAME_TOO_LONG,
           "the folder [%s] the image is written in first cannot be made: its path passes the %d characters a "
           "path holds (%s)",
           folder.c_str(), PATH_MAX - 1, strerror(ENAMETOOLONG));
  return -1;
}

// A new EWF image at path: what the device name asks of it is checked, and
// whether its names are free or hold an older set only. No name of the set
// changes before the finish: a run whose set-up fails after the open
// abandons the image, and an older one stays as it was. 0, or -1 with the
// device's error.
int prepare_ewf_write(smif_handle* h, bd_dev* dev, const char* path, const char* name) {
  std::unique_ptr<smif_ewf_param> param(new (std::nothrow) smif_ewf_param);
  if (!param) {
    BD_ERR(dev, VERR_NO_MEMORY, "Memory allocation failed.");
    return -1;
  }
  if (smif_ewf_param_read(name, param.get(), &dev->err) != 0) return -1;
  std::vector<char> base_buf(4096), first_buf(4096), kept_buf(4096);
  char* const base = base_buf.data();
  if (strlen(path) >= base_buf.size()) {
    BD_ERR(dev, VERR_FILENAME_TOO_LONG, "path too long");
    return -1;
  }
  strcpy(base, path);
  path_del_ext(base);
  if (stage_fits(dev, base) != 0) return -1;
  // A write open that does not empty the output (a resume, or a retry's
  // reopen) finds an image there, under the name typed or under the
  // library's: it is kept, and refused.
  char* const first = first_buf.data();
  struct stat st;
  if (smif_ewf_segment_name(base, 1, first, first_buf.size()) != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "path too long");
    return -1;
  }
  if (!(h->oflags & OS_FILE_TRUNC)) {
    const char* found = lstat(path, &st) == 0 ? path : lstat(first, &st) == 0 ? first : nullptr;
    if (found) {
      BD_ERR(dev, VERR_GENERAL_FAILURE,
             "This format does not support resume: [%s] exists, and only a truncating open writes an image anew",
             found);
      return -1;
    }
  }
  char* const kept = kept_buf.data();
  // The first name and the one after it are what any new image takes; a
  // set cut into segments is checked over all its names once its segment
  // size is known (start_ewf_write).
  const int rc = smif_ewf_set_check(base, 2, kept, kept_buf.size());
  if (rc != 0) {
    if (rc < 0) BD_ERR_ERRNO(dev);
    if (rc > 0) kept_error(dev, rc, kept, "");
    return -1;
  }
  h->md5.reset(new (std::nothrow) pl_md5_ctx);
  h->sha1.reset(new (std::nothrow) pl_sha1_ctx);
  if (!h->md5 || !h->sha1) {
    BD_ERR(dev, VERR_NO_MEMORY, "Memory allocation failed.");
    return -1;
  }
  pl_md5_init(h->md5.get());
  pl_sha1_init(h->sha1.get());
  h->base = base;
  h->first = first;
  h->typed = path;
  h->param = std::move(param);
  h->sector_size = static_cast<uint32_t>(dev->sector_size > 0 ? dev->sector_size : 512);
  LOG_DBG("fsize=%lld ###", static_cast<long long>(url_get_query_i64(name, "fsize", 0)));
  return 0;
}

// The library's settings of a new image. 0, or -1 with *step and *err.
int set_ewf_values(smif_handle* h, yal_err** err, const char** step) {
  const bd_smif_ops* o = h->ops;
  // The library's default format (EnCase 5) has no place for the SHA-1.
  if (o->set_format(h->handle, LIBEWF_FORMAT_ENCASE6, err) != 1) {
    *step = "set_format failed\n";
    return -1;
  }
  if (o->set_bytes_per_sector(h->handle, h->sector_size, err) != 1) {
    *step = "set_bytes_per_sector failed\n";
    return -1;
  }
  // Segments as large as the format allows: the image is one segment file.
  if (o->set_maximum_segment_size(h->handle, 0, err) != 1) {
    *step = "ewf_set_maximum_segment_size failed\n";
    return -1;
  }
  // Without a method setting the library deflates, the method asked for.
  if (o->set_compression_method && o->set_compression_method(h->handle, 1, err) != 1) {
    *step = "ewf_set_maximum_segment_size failed\n";
    return -1;
  }
  if (o->set_compression_values(h->handle, static_cast<int8_t>(h->param->pack_level), 1, err) != 1) {
    *step = "ewf_set_maximum_segment_size failed\n";
    return -1;
  }
  // The library takes header values only before the first write.
  for (size_t i = 0; i < 7; ++i) {
    const char* v = h->param->headers[i];
    if (!*v) continue;
    const char* id = smif_header_keys[i].header;
    yal_err* herr = nullptr;
    if (o->set_utf8_header_value(h->handle, reinterpret_cast<const uint8_t*>(id), strlen(id),
                                 reinterpret_cast<const uint8_t*>(v), strlen(v), &herr) != 1)
      LOG_DBG("header value %s not set\n", id);
    if (herr) o->error_free(&herr);
  }
  return 0;
}

// With segments of a bounded size the image may grow to any of its names:
// one that holds a file in the way is named before any data is written
// rather than when the image reaches it. 0, or -1 with the device's error.
int check_all_names(smif_handle* h, bd_dev* dev) {
  uint64_t segment = 0;
  yal_err* err = nullptr;
  if (!h->ops->get_maximum_segment_size) return 0;
  if (h->ops->get_maximum_segment_size(h->handle, &segment, &err) != 1) {
    yal_fail(dev, h, &err, "get_maximum_segment_size failed\n");
    return -1;
  }
  if (segment == 0) return 0;  // one segment, whatever the size
  std::vector<char> kept(4096);
  std::vector<smif_ewf_part> old;
  const int rc =
      smif_ewf_set_scan(h->stage.dirfd, h->base.c_str(), INT32_MAX, &old, kept.data(), kept.size());
  if (rc == 0) return 0;
  if (rc < 0) BD_ERR_ERRNO(dev);
  if (rc > 0) kept_error(dev, rc, kept.data(), "");
  return -1;
}

// The open: the library starts the image in the run's own directory (it
// creates its first segment at its first write, or at close). No name of
// the set changes yet. 0, or -1 with the device's error.
int start_ewf_write(smif_handle* h, bd_dev* dev) {
  if (h->start_failed) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "the image could not be started");
    return -1;
  }
  if (h->opened) return 0;
  h->start_failed = true;  // until the image is started whole
  std::vector<char> kept(4096);
  const int rc = smif_ewf_stage_open(&h->stage, h->base.c_str(), kept.data(), kept.size());
  if (rc != 0) {
    if (rc < 0) BD_ERR(dev, os_verr_get(errno), "[%s] cannot be written: %s", h->first.c_str(), strerror(errno));
    if (rc > 0) kept_error(dev, rc, kept.data(), "");
    return -1;
  }
  const bd_smif_ops* o = h->ops;
  char* names[] = {h->stage.lib_base.data()};
  yal_err* err = nullptr;
  const char* step = nullptr;
  if (o->open_files(h->handle, names, 1, 2, &err) != 1) {
    yal_fail(dev, h, &err, "handle_glob_open failed\n");
    return -1;
  }
  h->opened = true;  // the library holds the image now: its close writes it
  if (set_ewf_values(h, &err, &step) != 0) {
    yal_fail(dev, h, &err, step);
    return -1;
  }
  if (check_all_names(h, dev) != 0) return -1;
  h->start_failed = false;
  // This format's names are upper case: a name typed otherwise is not the
  // image's.
  if (h->typed != h->first) LOG_INFO("the image [%s] is written as [%s]\n", h->typed.c_str(), h->first.c_str());
  return 0;
}

void* bdrv_smif_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  if (g_lib.failed) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "libyal init failed\n");
    return nullptr;
  }
  // On the heap: an image may lie at the bottom of nested device opens.
  std::vector<char> path_buf(URL_BUF_SIZE);
  char* const path = path_buf.data();
  if (url_get_path(name, path, URL_BUF_SIZE) != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  path_normalize(path);
  const bd_smif_ops* o = smif_ops_find(path);
  if (!o) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
    return nullptr;
  }
  if (const char* why = refused(o, args->flags)) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "%s", why);
    return nullptr;
  }
  auto* h = new (std::nothrow) smif_handle;
  if (!h) {
    BD_ERR(dev, VERR_NO_MEMORY, "Memory allocation failed.");
    return nullptr;
  }
  h->ops = o;
  h->oflags = args->flags;
  const int rt = url_get_query_int(name, "read-timeout", 0);
  h->read_timeout = rt == 0 ? 15 : rt;
  std::vector<char> text(URL_BUF_SIZE);
  h->username = url_get_query_str(name, "username", "", text.data(), text.size());
  h->password = url_get_query_str(name, "password", "", text.data(), text.size());
  explicit_bzero(text.data(), text.size());
  h->debug = url_get_query_int(name, "debug", 0);

  yal_err* err = nullptr;
  const char* step = nullptr;
  int rc = 0;
  const bool read = (args->flags & OS_FILE_RDONLY) != 0 || !(args->flags & (OS_FILE_WRONLY | OS_FILE_RDWR));
  if (o->handle_initialize(&h->handle, &err) != 1) {
    h->handle = nullptr;
    step = "handle_init failed\n";
    rc = -1;
  } else if (o->kind == SMIF_EWF && !read) {
    // Started at once: whatever stands in the image's way is refused as
    // the open's failure, before the run reads anything.
    rc = prepare_ewf_write(h, dev, path, name);
    if (rc == 0) rc = start_ewf_write(h, dev);
  } else if (o->kind == SMIF_EWF || o->kind == SMIF_SMRAW) {
    rc = open_globbed(h, dev, path);
    if (rc == 0 && o->set_read_zero_chunk_on_error && o->set_read_zero_chunk_on_error(h->handle, 1, &err) != 1) {
      step = "set_read_zero_chunk_on_error failed\n";
      rc = -1;
    }
  } else if (o->kind == SMIF_QCOW && open_qcow_map(h, dev, path) != 0) {
    rc = -1;
  } else if (o->kind == SMIF_VMDK && read && check_vmdk(h, dev, path) != 0) {
    rc = -1;
  } else if (o->kind == SMIF_VHDI && read && open_vhdi_map(h, dev, path) != 0) {
    rc = -1;
  } else if (o->open(h->handle, path, 1, &err) != 1) {
    step = "handle_open failed\n";
    rc = -1;
    // Its own words say only that it could not open the file: the refusal
    // names what in the image it stopped at.
    if (o->kind == SMIF_QCOW || o->kind == SMIF_VHDI || o->kind == SMIF_VMDK) {
      const std::string trace = yal_backtrace_text(h, err);
      LOG_DBG("%s%s\n", step, trace.c_str());
      const std::string cause = o->kind == SMIF_VMDK ? smif_vmdk_refusal(path, trace) : smif_open_cause(trace);
      BD_ERR(dev, VERR_BAD_FILE_DATA, "[%s]: %s", path, cause.c_str());
      if (err) o->error_free(&err);
      step = nullptr;
    }
  } else {
    h->opened = true;
  }
  uint64_t size = 0;
  if (rc == 0 && read && o->get_media_size(h->handle, &size, &err) != 1) {
    step = "get_msize failed\n";
    rc = -1;
  }
  if (rc == 0 && read && o->kind == SMIF_VMDK && open_vmdk_data(h, dev, path) != 0) rc = -1;
  uint32_t ss = 0;
  if (rc == 0 && read && !o->open_extent_data_files && o->get_bytes_per_sector) {
    if (o->get_bytes_per_sector(h->handle, &ss, &err) != 1) {
      step = "get_sector_size failed\n";
      rc = -1;
    } else {
      dev->sector_size = static_cast<int32_t>(ss);
    }
  }
  if (rc != 0) {
    if (step) yal_fail(dev, h, &err, step);
    release(h);
    return nullptr;
  }
  // A header may claim any size; one beyond what offsets can address is no
  // disk's, and counting blocks of it would overflow.
  if (read && size > static_cast<uint64_t>(INT64_MAX / 2)) {
    BD_ERR(dev, VERR_BAD_FILE_DATA, "the image claims size %llu, which no device has",
           static_cast<unsigned long long>(size));
    release(h);
    return nullptr;
  }
  // qemu-img takes a QCOW disk's size in whole sectors: the bytes of a
  // size that ends inside a sector are no part of its disk.
  if (h->qcow) size &= ~uint64_t{511};
  dev->fsize = read ? static_cast<int64_t>(size) : 0;
  // The library's size of a damaged split set stops at, or is shifted by,
  // its damage.
  if (h->raw) dev->fsize = h->raw->whole;
  return h;
}

// Hands data of a new image to the library; the digests cover what it
// took. len, or -1 with why: a failure ends the image whatever part of the
// data the library took before it.
ssize_t ewf_write(smif_handle* h, const void* buf, size_t len, write_why* why) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    yal_err* err = nullptr;
    errno = 0;
    const ssize_t n = h->ops->write_buffer_at_offset(h->handle, p + done, len - done, h->next, &err);
    if (n <= 0) {
      const int err_no = errno;
      // The library's trace is for whoever debugs it; the user reads the
      // reason on the error line of the write.
      if (err) LOG_DBG("%s\n", yal_backtrace_text(h, err).c_str());
      *why = write_failure(h, err_no, err, "the library took no data");
      if (err) h->ops->error_free(&err);
      return -1;
    }
    pl_md5_update(h->md5.get(), p + done, static_cast<size_t>(n));
    pl_sha1_update(h->sha1.get(), p + done, static_cast<size_t>(n));
    h->next += n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

// The image counts whole sectors only: a last partial sector would be
// dropped, so it is completed with zeros, which the digests cover as well
// (they are the digests of the image's media data).
int pad_last_sector(smif_handle* h, write_why* why) {
  const auto rem = static_cast<uint32_t>(h->next % h->sector_size);
  if (rem == 0) return 0;
  std::string zeros(h->sector_size - rem, '\0');
  if (ewf_write(h, zeros.data(), zeros.size(), why) < 0) {
    LOG_DBG("last sector: %s\n", why->text.c_str());
    return -1;
  }
  LOG_VERB("last sector completed with %zu zero bytes\n", zeros.size());
  return 0;
}

// Stores the digests and closes the library's image, which writes the last
// segment. 0, or -1 with why (logged): the image is incomplete.
int close_ewf_image(smif_handle* h, write_why* why) {
  const bd_smif_ops* o = h->ops;
  int rc = pad_last_sector(h, why);
  uint8_t md5[PL_MD5_DIGEST_SIZE];
  uint8_t sha1[PL_SHA1_DIGEST_SIZE];
  pl_md5_final(h->md5.get(), md5);
  pl_sha1_final(h->sha1.get(), sha1);
  const struct {
    const char* id;
    const uint8_t* digest;
    size_t len;
  } hashes[] = {{"MD5", md5, sizeof(md5)}, {"SHA1", sha1, sizeof(sha1)}};
  for (const auto& d : hashes) {
    char hex[2 * PL_SHA1_DIGEST_SIZE + 1];
    str_bin_encode_hex(d.digest, static_cast<long>(d.len), hex, sizeof(hex));
    yal_err* err = nullptr;
    if (o->set_utf8_hash_value(h->handle, reinterpret_cast<const uint8_t*>(d.id), strlen(d.id),
                               reinterpret_cast<const uint8_t*>(hex), strlen(hex), &err) != 1) {
      if (rc == 0) *why = write_failure(h, 0, err, "");
      yal_log(h, &err, d.id);
      rc = -1;
    }
  }
  yal_err* err = nullptr;
  h->opened = false;
  errno = 0;
  if (o->close(h->handle, &err) < 0) {
    if (rc == 0) *why = write_failure(h, errno, err, "the library did not close it");
    yal_log(h, &err, "close");
    rc = -1;
  }
  if (err) o->error_free(&err);
  return rc;
}

// Where the image is whole, and what to do with it ("whole in [...]: ..."):
// the record says first that the run keeps it (unwritten, it says the
// image was closed, or a finish that moved nothing: kept all the same),
// and the folder gets a name the user sees when it can be.
std::string whole_in(smif_handle* h) {
  smif_ewf_stage* st = &h->stage;
  st->rec.phase = SMIF_EWF_KEPT;
  if (smif_ewf_record_write(st->stagefd, st->rec) != 0) LOG_VERB("record not written: %s\n", strerror(errno));
  std::string note;
  if (smif_ewf_stage_keep(st) != 0 && errno != ESTALE)
    note = std::string(" (the folder could not be renamed: ") + strerror(errno) + ")";
  bool moved = false;
  const std::string where = smif_ewf_folder_where(st->dirfd, st->dir, st->stage, st->stagefd, &moved);
  if (moved)
    return "whole in the run's folder, but " + smif_ewf_moved_text(where) +
           (where.empty() ? "" : ": check it with ewfverify [" + where + "/" + st->leaf + ".E01]");
  return "whole in [" + where + "]" + note + ": " + smif_ewf_whole_advice(where, st->dir, st->leaf, st->rec.made.size());
}

// The output is complete: the image is closed and takes its names. 0, or
// -1 with the device's error (the older set then stays, and the new image
// is removed, or kept whole where it lies when only its names failed).
int finish_ewf_write(smif_handle* h, bd_dev* dev) {
  if (h->finished) return 0;
  if (start_ewf_write(h, dev) != 0) return -1;
  h->finished = true;
  // Recorded first: from the close on the image may be whole, and no later
  // run may take the folder for a killed run's.
  const bool noted = smif_ewf_stage_closing(&h->stage) == 0;
  const int noted_errno = errno;
  write_why why{VERR_GENERAL_FAILURE, ""};
  if (close_ewf_image(h, &why) != 0 || !noted) {
    smif_ewf_stage_discard(&h->stage);
    BD_ERR(dev, why.verrno, "the image [%s] could not be completed%s%s: nothing is written there%s%s%s",
           h->first.c_str(), noted ? "" : " (its folder's record cannot be written: ",
           noted ? "" : (std::string(strerror(noted_errno)) + ")").c_str(), why.text.empty() ? "" : " (",
           why.text.c_str(), why.text.empty() ? "" : ")");
    return -1;
  }
  char kept[4096] = "";
  const int rc = smif_ewf_stage_publish(&h->stage, kept, sizeof kept);
  const int eno = errno;
  if (rc == 0) {
    smif_ewf_stage_release(&h->stage);
    return 0;
  }
  if (rc < 0 && h->stage.rec.phase == SMIF_EWF_FINISHING) {
    // Neither image is whole under one name set: the record says which
    // parts lie where, and the next run completes the finish.
    bool moved = false;
    const std::string where =
        smif_ewf_folder_where(h->stage.dirfd, h->stage.dir, h->stage.stage, h->stage.stagefd, &moved);
    BD_ERR(dev, os_verr_get(eno),
           "the finish of [%s] was cut at [%s] (%s) and could not be taken back: %s records where each file lies "
           "(the older set's in its \"old\" folder), and the next run for [%s] completes it",
           h->first.c_str(), kept, strerror(eno),
           moved ? ("the run's folder (" + smif_ewf_moved_text(where) + ")").c_str() : ("[" + where + "]").c_str(),
           h->first.c_str());
    smif_ewf_stage_release(&h->stage);
    return -1;
  }
  const std::string where = whole_in(h);
  if (rc > 0)
    kept_error(dev, rc, kept, where);
  else
    BD_ERR(dev, os_verr_get(eno), "the image's segments could not take their names (%s): it is %s", strerror(eno),
           where.c_str());
  // What the run made stays for the user to move; its lock goes.
  smif_ewf_stage_release(&h->stage);
  return -1;
}

// The close of a new image finishes it, unless the finish came first or the
// copy said it will not be complete (BLOCK_ABANDON): then nothing of it
// takes the set's names and the older set stays. That is what such a run
// asks, not a failure of the close.
int bdrv_smif_close(void* handle) {
  smif_handle* h = handle_of(handle);
  if (!h) return 0;
  int rc = 0;
  if (h->handle && h->opened && ewf_writing(h) && !h->finished) {
    if (h->abandoned || h->start_failed) {
      write_why why{VERR_GENERAL_FAILURE, ""};
      close_ewf_image(h, &why);
      smif_ewf_stage_discard(&h->stage);
      // A start that failed said why already.
      if (!h->start_failed)
        smif_ewf_tell("warning: the image [%s] was not finished: the %lld bytes written are removed, and nothing "
                      "is written under its names\n",
                      h->first.c_str(), static_cast<long long>(h->next));
    } else {
      // The close has no device to report to: its failure is logged.
      bd_dev scratch{};
      if (finish_ewf_write(h, &scratch) != 0) {
        smif_ewf_tell("error: %s\n", errp_str(&scratch.err));
        rc = -1;
      }
    }
  }
  release(h);
  return rc;
}

// A stretch of the image its library cannot read, or read without being
// able to vouch for it: a media error of those sectors, so that the run
// fills them and fails as for any unreadable disk, never passing the
// library's stand-in bytes on as the image's.
void damaged(bd_dev* dev, int verrno, int64_t off, int64_t len, const std::string& why) {
  const int64_t ss = dev->sector_size > 0 ? dev->sector_size : 512;
  BD_ERR(dev, verrno, "sectors %lld-%lld (offset %lld, %lld bytes) of the image cannot be read: %s",
         static_cast<long long>(off / ss), static_cast<long long>((off + len - 1) / ss),
         static_cast<long long>(off), static_cast<long long>(len), why.c_str());
}

// Whether the EWF library verified every chunk of what it just read. 0, or
// -1 with the device's error.
int ewf_verified(smif_handle* h, bd_dev* dev, int64_t offset, ssize_t n) {
  const uint64_t ss = dev->sector_size > 0 ? static_cast<uint64_t>(dev->sector_size) : 512;
  uint64_t lo = 0, hi = 0;
  const int r = smif_ewf_unverified(h->ops, h->handle, static_cast<uint64_t>(offset) / ss,
                                    static_cast<uint64_t>(offset + n - 1) / ss, &lo, &hi);
  if (r == 0) return 0;
  if (r < 0) {
    damaged(dev, VERR_DEV_IO_ERROR, offset, n, "the library cannot say whether its chunks were verified");
    return -1;
  }
  const int64_t from = std::max<int64_t>(offset, static_cast<int64_t>(lo * ss));
  const int64_t to = std::min<int64_t>(offset + n, static_cast<int64_t>((hi + 1) * ss));
  damaged(dev, VERR_DEV_CRC_ERROR, from, to - from, "a chunk there is missing, cut or fails its checksum");
  return -1;
}

ssize_t bdrv_smif_read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  smif_handle* h = handle_of(handle);
  if (offset < 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  if (offset >= dev->fsize || len == 0) return 0;
  if (len > static_cast<uint64_t>(dev->fsize - offset)) len = static_cast<size_t>(dev->fsize - offset);
  if (h->qcow) {
    int64_t bad_off = 0, bad_len = 0;
    const char* why = nullptr;
    const int r = smif_qcow_map_check(h->qcow.get(), offset, static_cast<int64_t>(len), &bad_off, &bad_len, &why);
    if (r < 0) {
      BD_ERR_ERRNO(dev);
      return -1;
    }
    if (r > 0) {
      damaged(dev, VERR_DEV_IO_ERROR, bad_off, bad_len, why);
      return -1;
    }
  }
  if (h->vhdi) {
    int64_t bad_off = 0, bad_len = 0;
    const char* why = nullptr;
    if (smif_vhdi_map_check(h->vhdi.get(), offset, static_cast<int64_t>(len), &bad_off, &bad_len, &why) > 0) {
      damaged(dev, VERR_DEV_IO_ERROR, bad_off, bad_len, why);
      return -1;
    }
  }
  if (h->raw && offset + static_cast<int64_t>(len) > h->raw->good_end) {
    int64_t bad_off = 0, bad_len = 0;
    std::string why;
    const ssize_t r = smif_raw_set_read(h->raw.get(), buf, len, offset, &bad_off, &bad_len, &why);
    if (r < 0) BD_ERR_ERRNO(dev);
    if (r == 0) damaged(dev, VERR_DEV_IO_ERROR, bad_off, bad_len, why);
    return r > 0 ? r : -1;
  }
  const auto lib_read = [h, dev](void* to, size_t want, int64_t at) -> ssize_t {
    yal_err* err = nullptr;
    const ssize_t n = h->ops->read_buffer_at_offset(h->handle, to, want, at, &err);
    if (n < 0) {
      damaged(dev, VERR_DEV_IO_ERROR, at, static_cast<int64_t>(want), yal_text(h, err));
      if (err) h->ops->error_free(&err);
    }
    return n < 0 ? -1 : n;
  };
  if (h->qcow) {
    const ssize_t n = smif_qcow_map_read(h->qcow.get(), offset, buf, len, lib_read);
    if (n == -2) BD_ERR_ERRNO(dev);
    return n < 0 ? -1 : n;
  }
  const ssize_t n = lib_read(buf, len, offset);
  if (n > 0 && h->ops->kind == SMIF_EWF && ewf_verified(h, dev, offset, n) != 0) return -1;
  return n;
}

ssize_t bdrv_smif_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  smif_handle* h = handle_of(handle);
  const bd_smif_ops* o = h->ops;
  if (!o->write_buffer_at_offset || !ewf_writing(h)) {
    BD_ERR(dev, VERR_NOT_SUPPORTED, "%s images are read-only", o->name);
    return -1;
  }
  // The stored digests cover the data in order: a gap or a rewrite would
  // make them wrong.
  if (offset != h->next) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "EWF images are written in order: offset=%lld, expected %lld",
           static_cast<long long>(offset), static_cast<long long>(h->next));
    return -1;
  }
  if (h->finished) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "the image [%s] is complete", h->first.c_str());
    return -1;
  }
  if (len == 0) return 0;
  if (start_ewf_write(h, dev) != 0) return -1;
  write_why why{VERR_GENERAL_FAILURE, ""};
  const ssize_t n = ewf_write(h, buf, len, &why);
  if (n < 0) {
    BD_ERR(dev, why.verrno, "%s", why.text.c_str());
    return -1;
  }
  if (h->next > dev->fsize) dev->fsize = h->next;
  return n;
}

int64_t bdrv_smif_size(bd_dev* dev, void*) { return dev->fsize; }

int bdrv_smif_ioctl(bd_dev* dev, void* handle, int code, void* rec, int len) {
  smif_handle* h = handle_of(handle);
  // An image with no data written is started by its finish: it is empty.
  if (code == BLOCK_FINISH) return ewf_writing(h) && finish_ewf_write(h, dev) != 0 ? -1 : 0;
  if (code == BLOCK_ABANDON && ewf_writing(h)) {
    h->abandoned = true;
    return 0;
  }
  // A new EWF image cannot be reopened: its write open starts anew.
  const int32_t cls = ewf_writing(h) ? BD_CLASS_FILE | BD_CLASS_NO_REOPEN : BD_CLASS_IMAGE;
  return bd_ioctl_image(dev, code, rec, len, cls, h->ops->name);
}

}  // namespace

const bd_drv bd_drv_smif = {
    .type = BD_DRV_SMIF,
    .name = "smif",
    .bdrv_probe = bdrv_smif_probe,
    .bdrv_open = bdrv_smif_open,
    .bdrv_close = bdrv_smif_close,
    .bdrv_read = bdrv_smif_read,
    .bdrv_write = bdrv_smif_write,
    .bdrv_size = bdrv_smif_size,
    .bdrv_ioctl = bdrv_smif_ioctl,
};

const bd_drv* bd_smif_init() {
  if (!g_lib.done) {
    g_lib.done = true;
    g_lib.failed = libyal_smif_init() != 0;
  }
  return &bd_drv_smif;
}

void bd_smif_exit() {}
