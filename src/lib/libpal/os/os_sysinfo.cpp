// The model text of a disk device.
#include "libpal/os/os_sysinfo.h"

#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

namespace {

// A fixed-width identity field as a trimmed text.
std::string field(const void* bytes, size_t n) {
  // The 64-byte buffer holds the widest field passed here, the 40-byte ATA model.
  char buf[64];
  str_copy_from_mem(buf, sizeof buf, bytes, n);
  return str_trim(buf);
}

bool alnum_only(const std::string& s) {
  for (unsigned char c : s)
    if (!isalnum(c)) return false;
  return true;
}

void ata_identity(int fd, char* out, size_t size) {
  hd_driveid id{};
  const int rc = ioctl(fd, HDIO_GET_IDENTITY, &id);
  LOG_VERB("HDIO_GET_IDENTITY ret=%d [%s]\n", rc, rc == 0 ? "" : strerror(errno));
  if (rc != 0) return;
  const std::string model = field(id.model, sizeof id.model);
  std::string serial = field(id.serial_no, sizeof id.serial_no);
  // A serial with any character that is not a letter or digit is dropped; out then gets the model
  // alone, otherwise "model|serial".
  if (!alnum_only(serial)) serial.clear();
  if (serial.empty())
    str_safecopy_trunc(out, size, model.c_str());
  else
    str_sprintf_s2(out, size, "%s|%s", model.c_str(), serial.c_str());
  LOG_VERB("tmp1=%s\n", out);
}

void scsi_query_product_info(int fd, char* out, size_t size) {
  int version = 0;
  const int rc = ioctl(fd, SG_GET_VERSION_NUM, &version);
  LOG_VERB("SG_GET_VERSION_NUM ret=%d [%s]\n", rc, rc == 0 ? "" : strerror(errno));
  // SG_IO is used only when the sg driver reports a version number of at least 30000.
  if (rc != 0 || version < 30000) return;
  // A standard SCSI INQUIRY asking for 96 bytes, the size of the data buffer below.
  unsigned char cmd[6] = {0x12, 0, 0, 0, 96, 0};
  unsigned char data[96] = {};
  unsigned char sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof cmd;
  io.cmdp = cmd;
  io.dxfer_len = sizeof data;
  io.dxferp = data;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  // Time-out in milliseconds, so 20 seconds.
  io.timeout = 20000;
  if (ioctl(fd, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return;
  // Standard INQUIRY layout: vendor in bytes 8 to 15, product in 16 to 31, revision in 32 to 35;
  // out gets "vendor-product".
  const std::string vendor = field(data + 8, 8), product = field(data + 16, 16), rev = field(data + 32, 4);
  LOG_VERB("1: %s\n", vendor.c_str());
  LOG_VERB("2: %s\n", product.c_str());
  LOG_VERB("3: %s\n", rev.c_str());
  str_sprintf_s2(out, size, "%s-%s", vendor.c_str(), product.c_str());
}

// "mtdblockN" gives the name of "mtdN:" in /proc/mtd (fourth token, quotes
// removed).
void mtd_name(const char* name, char* out, size_t size) {
  const char* p = strstr(name, "mtdblock");
  if (!p) return;
  char key[64];
  // E.g. "mtdblock3" gives the key "mtd3:", matched against the first token of each line.
  str_sprintf_s2(key, sizeof key, "mtd%s:", p + 8);
  FILE* f = fopen("/proc/mtd", "re");
  if (!f) {
    LOG_VERB("open /proc/mtd failed\n");
    return;
  }
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char t1[64], t2[64], t3[64], t4[256];
    // Lines with fewer than four tokens or another first token are skipped; the first match wins.
    if (sscanf(line, "%63s %63s %63s %255s", t1, t2, t3, t4) != 4 || strcmp(t1, key) != 0) continue;
    str_del_chr(t4, '"');
    LOG_VERB("/dev/mtd dev_name=[%s]\n", t4);
    str_safecopy_trunc(out, size, t4);
    break;
  }
  fclose(f);
}

// "mmcblk1pN" and "bmlN" name the N-th part of the kernel's mtdparts list.
void cmdline_part_name(const char* name, char* out, size_t size) {
  const char* p = strstr(name, "mmcblk1p");
  if (p)
    p += 8;
  else if ((p = strstr(name, "bml")) != nullptr)
    p += 3;
  else
    return;
  // The number after the prefix is 1-based, e.g. "mmcblk1p3" gives idx 2, the third entry.
  if (!isdigit(static_cast<unsigned char>(*p))) return;
  const int idx = atoi(p) - 1;
  LOG_VERB("/proc/cmdline idx=[%d]\n", idx);
  char* text = os_cat("/proc/cmdline");
  if (!text) {
    LOG_VERB("open /proc/cmdline failed\n");
    return;
  }
  const char* parts = strstr(text, "mtdparts=");
  if (parts && idx >= 0) {
    parts += 9;
    // The list ends at the first space or newline after "mtdparts=".
    std::string list(parts, strcspn(parts, " \n"));
    size_t start = 0;
    // Skips idx commas, e.g. idx 2 on "a(x),b(y),c(z)" starts at "c(z)"; too few commas leave
    // start at npos and nothing is copied.
    for (int i = 0; i < idx && start != std::string::npos; i++) {
      start = list.find(',', start);
      if (start != std::string::npos) start++;
    }
    if (start != std::string::npos) {
      const std::string part = list.substr(start, list.find(',', start) - start);
      // The name is the text between the first '(' and the next ')', e.g. "x" from "256k(x)".
      const size_t open = part.find('('), close = part.find(')', open);
      if (open != std::string::npos && close != std::string::npos)
        str_safecopy_trunc(out, size, part.substr(open + 1, close - open - 1).c_str());
    }
  }
  os_free(text);
}

}  // namespace

int os_dev_get_model(int fd, char* out, size_t size, const char* path) {
  CHK_ASSERT(out && size, 0);
  out[0] = '\0';
  // Memory devices get a fixed text without probing fd or path.
  if (path &&
      (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 || strcmp(path, "/dev/ram") == 0)) {
    str_safecopy(out, size, "PhysicalMemory");
    return 0;
  }
  os_dev_get_model_imp(fd, out, size, path);
  return 0;
}

int os_dev_get_model_imp(int fd, char* out, size_t size, const char* name) {
  CHK_ASSERT(out && size, 0);
  out[0] = '\0';
  if (!name) name = "";
  {
    // A folder of the name may spell a URL with a password.
    char shown[URL_BUF_SIZE];
    LOG_VERB("fd=%d name=%s\n", fd, url_value_shown(name, shown, sizeof shown));
  }
  // Sources are tried in order: ATA identity, SCSI inquiry, the sysfs model, /proc/mtd,
  // /proc/cmdline; each runs only while out is still empty, and only the first two need a valid
  // fd.
  if (fd >= 0) ata_identity(fd, out, size);
  if (!out[0] && fd >= 0) scsi_query_product_info(fd, out, size);
  if (!out[0]) {
    LOG_VERB("read_device_sysfs_file ==>\n");
    char* model = os_sys_block_attr(name, "model");
    os_free(os_sys_block_attr(name, "vendor"));
    os_free(os_sys_block_attr(name, "rev"));
    if (model) str_safecopy_trunc(out, size, model);
    os_free(model);
  }
  if (!out[0]) {
    LOG_VERB("/proc/mtd ==>\n");
    mtd_name(name, out, size);
  }
  if (!out[0]) {
    LOG_VERB("/proc/cmdline ==>\n");
    cmdline_part_name(name, out, size);
  }
  return 0;
}

// Uses only the last path component, e.g. "/dev/sda" reads "/sys/block/sda/device/model"; an
// empty, "." or ".." component gives null. The result is the first line, trimmed, in memory the
// caller frees with os_free.
char* os_sys_block_attr(const char* device, const char* attr) {
  if (!device || !attr) return nullptr;
  const char* slash = strrchr(device, '/');
  const char* base = slash ? slash + 1 : device;
  if (!base[0] || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return nullptr;
  char path[512];
  // A formatted length at or above the buffer size is taken as truncation and gives null rather
  // than opening a shortened path.
  if (str_sprintf_s2(path, sizeof path, "/sys/block/%s/device/%s", base, attr) >=
      static_cast<int>(sizeof path))
    return nullptr;
  FILE* f = fopen(path, "re");
  if (!f) return nullptr;
  char line[512] = "";
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  return got ? os_strdup(str_trim(line)) : nullptr;
}
