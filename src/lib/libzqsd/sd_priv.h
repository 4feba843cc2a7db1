// Shared by the command writers of the zqsd client; not for other users.
#pragma once

#include "libzqsd/libzqsd.h"
#include "libzqsd/sd_cmd.h"

// Every reply policy begins with these two slots.
#define SD_POLICY_HEAD {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}

// Starts the session's request (message id 2): 0 or status 5.
int sd_req_start(zqsd_cli* cli);
// Adds entries; false once the builder ran out of memory.
bool sd_add_i32(zqsd_cli* cli, const char* name, int32_t v);
bool sd_add_i64(zqsd_cli* cli, const char* name, int64_t v);
bool sd_add_str(zqsd_cli* cli, const char* name, const char* s);
bool sd_add_bin(zqsd_cli* cli, const char* name, const void* data, int len);
// A write's block as the request's last entry, a binary entry of that
// name whose value stays where the caller keeps it until the exchange of
// command cmd ends (cli->tx, cleared by the caller); false when the
// builder ran out of memory or the message would outgrow its head.
bool sd_add_block(zqsd_cli* cli, int cmd, const char* name, const void* block, int len);
// The built bytes of the request as frames of command cmd send them.
uint32_t sd_req_len(const zqsd_cli* cli, int cmd);
// Sends the built request as command cmd, receives the reply and parses it
// with the policy: a status (4 keeps the server's errno and text).
int sd_call(zqsd_cli* cli, int cmd, const blobmsg_policy* policy, int count, blob_attr** tb);
// Sends the built request as command cmd without reading a reply.
int sd_send_only(zqsd_cli* cli, int cmd);
// Writes the error record from a status: 0 for status 0, else -1.
int sd_done(zqsd_cli* cli, int status);
// Copies a reply string as it came (at most size - 1 bytes): for texts
// that are only computed with, never shown.
void sd_copy_str(char* out, size_t size, const blob_attr* a);
// A server's text as it may be shown or logged: up to len bytes (or the
// first NUL) without control characters (C0, DEL, and C1 in UTF-8), which
// could move the cursor,
// retitle the terminal or forge log lines; with lines set, line ends and
// tabs stay (multi-line texts). At most size - 1 bytes and a NUL.
void sd_srv_text(char* out, size_t size, const char* text, size_t len, bool lines);
// sd_srv_text of a reply string (empty when a is null).
void sd_copy_text(char* out, size_t size, const blob_attr* a, bool lines);

// The login of a connected session (the probe, then the plain or the
// challenge login): 0, or -1 with the error record set.
int sd_login(zqsd_cli* cli);

// Version checks against the server's version text.
bool sd_ver_ge(const zqsd_cli* cli, const char* min);
// 0 when the server is at least min; else the error record gets -12 and
// the upgrade message in the name of func, and -1.
int sd_ver_gate(zqsd_cli* cli, const char* min, const char* func);

// How many bytes of a read's reply are read before its entries are looked
// at: the entries in front of the data value must lie within them for the
// value to go straight to the reader's target.
constexpr uint32_t SD_DIRECT_LEAD = 256;
// In reply (head word first, got bytes of it read, raw its message
// length): the offset of the value of the last entry when that entry is a
// binary "data" of at most cap bytes ending where the message does and
// every entry before it lies within the bytes read; *vlen its length.
// 0 for any other reply.
uint32_t sd_direct_value(const unsigned char* reply, uint32_t got, uint32_t raw, uint32_t cap, uint32_t* vlen);

// Packer-mode copies of reply data into a caller's buffer of cap bytes:
// the unpacked count, or status 7 as a negative number (-7).
int sd_unpack(zqsd_cli* cli, const void* in, int n, void* out, int cap);

// File control call (command 20) and server control call (command 8)
// writers: statuses. out (may be null) receives a pointer into the reply
// and *olen_out its length.
int sd_file_ioctl(zqsd_cli* cli, uint64_t fd, int code, const void* data, int len);
int sd_srv_ioctl(zqsd_cli* cli, uint64_t fd, int code, const void* data, int len, int olen,
                 const unsigned char** out, int* olen_out);
// Close commands (11 and 43) on a server id.
int sd_close_cmd(zqsd_cli* cli, zqsd_cmd cmd, uint64_t fd);
// Status record from reply slots 2.. (10 or 19 slots).
int sd_stat_call(zqsd_cli* cli, zqsd_cmd cmd, const char* path, uint64_t fd, zqsd_stat* rec);

// The reply slots of a status record: the short form is the first
// SD_STAT_SHORT of them, the long form all SD_STAT_LONG.
constexpr int SD_STAT_SHORT = 10;
constexpr int SD_STAT_LONG = 19;
extern const blobmsg_policy sd_stat_policy[SD_STAT_LONG];

// Info text: the value of `key` (between the first '[' and the last ']' of
// its line) into out; 0, or -1 when the key has no line.
int sd_info_get(const char* text, const char* key, char* out, size_t size);
// One listing line (without its newline) into an entry: 10 fields, or 19
// with long set. 0, or -1 for a malformed line.
int sd_dirent_decode(const char* line, size_t len, bool long_form, zqsd_dirent* ent);
// A status record from the slots of a parsed reply (tb[2] on); long_form
// when it has the 19 slots. The slots must be present.
void sd_stat_from_slots(blob_attr* const* tb, bool long_form, zqsd_stat* rec);

// Control call outputs (sd_ctl_dec.cpp), over len bytes of text that need
// not be terminated: exactly count tab-separated decimal 64-bit values (a
// leading '-' gives the two's complement), or a hexadecimal 32-bit number
// (an optional "0x"). A line end after the last value is allowed. 0 or -1.
int sd_values_decode(const char* text, size_t len, uint64_t* vals, int count);
int sd_hex32_decode(const char* text, size_t len, uint32_t* out);
