// The libyal back ends of the image driver, their registry, and the EWF
// creation settings of a device name.
#define LOG_TAG "block2"

#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <cstring>
#include <string>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_var.h"

namespace {

// The five tables live in static storage and are registered by address, so the registry's pointers
// stay valid for the life of the program. Being static, every field a fill function does not set
// starts out null.
bd_smif_ops g_vmdk, g_vhdi, g_ewf, g_smraw, g_qcow;
// Eight slots, filled contiguously from index 0 by smif_ops_register; a null slot marks the end of
// the registered tables.
const bd_smif_ops* g_slots[8];

// VMDK is the only table here that gets the extent data file calls, since its image can keep its
// data in separate files.
void fill_vmdk(bd_smif_ops* o) {
  o->kind = SMIF_VMDK;
  o->name = "vmdk";
  o->patterns = "*.vmdk";
  o->get_version = libvmdk_get_version;
  o->error_sprint = libvmdk_error_sprint;
  o->error_backtrace_sprint = libvmdk_error_backtrace_sprint;
  o->error_free = libvmdk_error_free;
  o->handle_initialize = libvmdk_handle_initialize;
  o->handle_free = libvmdk_handle_free;
  o->open = libvmdk_handle_open;
  o->open_extent_data_files = libvmdk_handle_open_extent_data_files;
  o->close = libvmdk_handle_close;
  o->set_extent_data_files_path = libvmdk_handle_set_extent_data_files_path;
  o->get_media_size = libvmdk_handle_get_media_size;
  o->read_buffer_at_offset = libvmdk_handle_read_buffer_at_offset;
}

// Unlike VMDK, this table reports bytes per sector, but like every table except EWF it has no
// write calls.
void fill_vhdi(bd_smif_ops* o) {
  o->kind = SMIF_VHDI;
  o->name = "vhdi";
  o->patterns = "*.vhd;*.vhdx";
  o->get_version = libvhdi_get_version;
  o->error_sprint = libvhdi_error_sprint;
  o->error_backtrace_sprint = libvhdi_error_backtrace_sprint;
  o->error_free = libvhdi_error_free;
  o->handle_initialize = libvhdi_file_initialize;
  o->handle_free = libvhdi_file_free;
  o->open = libvhdi_file_open;
  o->close = libvhdi_file_close;
  o->get_bytes_per_sector = libvhdi_file_get_bytes_per_sector;
  o->get_media_size = libvhdi_file_get_media_size;
  o->read_buffer_at_offset = libvhdi_file_read_buffer_at_offset;
}

// A positioned write of this libewf seeks first, and its seek refuses to
// move while part of a chunk is buffered: a write of a size other than a
// whole number of chunks would make the next one fail. The driver writes a
// new image in order only, so its writes go to the current offset.
ssize_t ewf_write_in_order(yal_h* h, const void* buf, size_t len, int64_t, yal_err** err) {
  return libewf_handle_write_buffer(h, buf, len, err);
}

// This libewf has the positioned calls under their older names
// (read_random, write_random) and no compression method setting: deflate is
// its only method.
void fill_ewf(bd_smif_ops* o) {
  o->kind = SMIF_EWF;
  o->name = "ewf";
  o->patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01";
  o->get_version = libewf_get_version;
  o->error_sprint = libewf_error_sprint;
  o->error_backtrace_sprint = libewf_error_backtrace_sprint;
  o->error_free = libewf_error_free;
  o->handle_initialize = libewf_handle_initialize;
  o->handle_free = libewf_handle_free;
  o->glob = libewf_glob;
  o->glob_free = libewf_glob_free;
  // EWF opens through open_files, not open, taking the segment list that glob produces.
  o->open_files = libewf_handle_open;
  o->close = libewf_handle_close;
  o->get_bytes_per_sector = libewf_handle_get_bytes_per_sector;
  o->get_media_size = libewf_handle_get_media_size;
  o->read_buffer_at_offset = libewf_handle_read_random;
  o->write_buffer_at_offset = ewf_write_in_order;
  o->set_media_size = libewf_handle_set_media_size;
  o->write_finalize = libewf_handle_write_finalize;
  o->get_utf8_header_value = libewf_handle_get_utf8_header_value;
  o->set_utf8_header_value = libewf_handle_set_utf8_header_value;
  o->get_utf8_hash_value = libewf_handle_get_utf8_hash_value;
  o->set_utf8_hash_value = libewf_handle_set_utf8_hash_value;
  o->set_maximum_segment_size = libewf_handle_set_maximum_segment_size;
  o->get_offset = libewf_handle_get_offset;
  o->set_bytes_per_sector = libewf_handle_set_bytes_per_sector;
  o->set_compression_values = libewf_handle_set_compression_values;
  o->set_format = libewf_handle_set_format;
  o->get_sectors_per_chunk = libewf_handle_get_sectors_per_chunk;
  o->get_maximum_segment_size = libewf_handle_get_maximum_segment_size;
  o->set_read_zero_chunk_on_error = libewf_handle_set_read_zero_chunk_on_error;
  o->get_number_of_checksum_errors = libewf_handle_get_number_of_checksum_errors;
  o->get_checksum_error = libewf_handle_get_checksum_error;
}

// libsmraw's public free is libsmraw_handle_free.
void fill_smraw(bd_smif_ops* o) {
  o->kind = SMIF_SMRAW;
  o->name = "smraw";
  o->patterns = "*.000;*.001";
  o->get_version = libsmraw_get_version;
  o->error_sprint = libsmraw_error_sprint;
  o->error_backtrace_sprint = libsmraw_error_backtrace_sprint;
  o->error_free = libsmraw_error_free;
  o->handle_initialize = libsmraw_handle_initialize;
  o->handle_free = libsmraw_handle_free;
  // smraw fills glob_by_name rather than glob, so the EWF and smraw tables differ in which glob
  // field is non-null.
  o->glob_by_name = libsmraw_glob;
  o->glob_free = libsmraw_glob_free;
  o->open_files = libsmraw_handle_open;
  o->close = libsmraw_handle_close;
  o->get_media_size = libsmraw_handle_get_media_size;
  o->read_buffer_at_offset = libsmraw_handle_read_buffer_at_offset;
}

void fill_qcow(bd_smif_ops* o) {
  o->kind = SMIF_QCOW;
  o->name = "qcow";
  o->patterns = "*.qcow;*.qcow2;*.qcow3";
  o->get_version = libqcow_get_version;
  o->error_sprint = libqcow_error_sprint;
  o->error_backtrace_sprint = libqcow_error_backtrace_sprint;
  o->error_free = libqcow_error_free;
  o->handle_initialize = libqcow_file_initialize;
  o->handle_free = libqcow_file_free;
  o->open = libqcow_file_open;
  o->close = libqcow_file_close;
  o->get_media_size = libqcow_file_get_media_size;
  o->read_buffer_at_offset = libqcow_file_read_buffer_at_offset;
}

}  // namespace

// Registration puts VMDK in slot 0 through QCOW in slot 4. The results of smif_ops_register are
// ignored, so this always returns 0. A second call refills the same tables, and registration finds
// them already in place instead of adding duplicates.
int libyal_smif_init() {
  fill_vmdk(&g_vmdk);
  fill_vhdi(&g_vhdi);
  fill_ewf(&g_ewf);
  fill_smraw(&g_smraw);
  fill_qcow(&g_qcow);
  for (const bd_smif_ops* o : {&g_vmdk, &g_vhdi, &g_ewf, &g_smraw, &g_qcow}) smif_ops_register(o);
  return 0;
}

// Scans from slot 0 and returns 0 if the table is already there or once it takes the first empty
// slot. The duplicate check only needs to reach that empty slot because slots fill contiguously.
// It returns -1 when all eight slots hold other tables.
int smif_ops_register(const bd_smif_ops* ops) {
  for (const bd_smif_ops*& slot : g_slots) {
    if (slot == ops) return 0;  // a second start-up finds its tables in place
    if (!slot) {
      slot = ops;
      return 0;
    }
  }
  return -1;
}

// Scans from the highest slot down, so when patterns overlap, a later-registered table wins over
// an earlier one. A null path, or a path that no pattern matches, gives nullptr.
const bd_smif_ops* smif_ops_find(const char* path) {
  if (!path) return nullptr;
  for (int i = 7; i >= 0; --i) {
    const bd_smif_ops* o = g_slots[i];
    if (!o) continue;
    std::string pats = o->patterns;
    // The tables separate their patterns with ';', and here they are rewritten with '|' before
    // being handed to pl_glob_match_list; the table's own string is left unchanged.
    for (char& c : pats)
      if (c == ';') c = '|';
    if (pl_glob_match_list(path, pats.c_str(), 1, 0)) return o;
  }
  return nullptr;
}

// Appends to whatever buf already holds, newest table first, with a space after each name.
// Starting from an empty buf after libyal_smif_init, the result is "qcow smraw ewf vhdi vmdk ".
char* smif_ops_names(char* buf, size_t size) {
  for (int i = 7; i >= 0; --i) {
    if (!g_slots[i]) continue;
    str_safecat(buf, size, g_slots[i]->name);
    str_safecat(buf, size, " ");
  }
  return buf;
}

// Entry i pairs with headers[i] of smif_ewf_param, and each entry's key is the URL query parameter
// that smif_ewf_param_read looks up.
const smif_header_key smif_header_keys[7] = {
    {"case_number", "case_number"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},
    {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
};

// On failure, errp is set and -1 is returned, and p keeps whatever was filled before the failing
// key.
int smif_ewf_param_read(const char* name, smif_ewf_param* p, errp_rec* errp) {
  *p = smif_ewf_param{};
  char level[64];
  // pack_level must be exactly one character from '0' to '2'. For example, "3" and "10" are
  // refused, and an absent parameter counts as "0".
  if (url_get_query(name, "pack_level", "0", level, sizeof(level)) != 0 || strlen(level) != 1 ||
      level[0] < '0' || level[0] > '2') {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "url param %s=%s invalid", "pack_level", level);
    return -1;
  }
  // '2' becomes 2.
  p->pack_level = level[0] - '0';
  for (size_t i = 0; i < 7; ++i) {
    // A value the header cannot hold as typed is refused rather than cut or
    // changed: case metadata stored otherwise would be wrong evidence.
    std::string typed(URL_BUF_SIZE, '\0');
    // The result of the lookup is not checked. Because the buffer starts zero-filled, an absent
    // key leaves it empty, the same as the "" default.
    url_get_query_str(name, smif_header_keys[i].key, "", typed.data(), typed.size());
    if (const char* why = smif_header_value_check(typed.c_str())) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "url param %s %s", smif_header_keys[i].key, why);
      return -1;
    }
    // Copies the text up to and including its first zero byte, not the whole URL_BUF_SIZE buffer.
    memcpy(p->headers[i], typed.c_str(), strlen(typed.c_str()) + 1);
  }
  return 0;
}
