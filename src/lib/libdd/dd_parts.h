// Steps of a run that live in their own modules: opening the devices, the
// block read and write, diff and sync, the reports and the data cipher.
#pragma once

#include <cstddef>
#include <cstdint>

struct dd_ctx;
struct dd_opt;
struct bd_dev;
struct bd_drv;

// ---- Set-up checks (dd_check.cpp), before any device is opened ----
// The bytes of one step: bs bytes (the word bs_word) times n blocks of
// bs_count (n of 0 or less is one block). 0, or -1 with an error line naming
// both words and the limit when the step is more than a block size (31
// bits) holds; mode_note (or null) ends the line, telling what the mode word
// set.
int dd_step_bytes(const char* bs_word, int32_t bs, int32_t n, const char* mode_note, int32_t* out);
// A block size (the value of word, "bs", "ibs" or "obs") of at least 1: 0,
// or -1 with an error line naming the word.
int dd_check_bs(const char* word, int64_t v);
// Bytes per unit of skip and of seek: 1, or the block size.
int64_t dd_skip_unit(const dd_ctx* ctx);
int64_t dd_seek_unit(const dd_ctx* ctx);
// skip, seek and count in bytes fit 63 bits: 0, or -1 with an error line
// naming the word.
int dd_check_offsets(const dd_ctx* ctx);
// 0, or -1 with an error line naming both when the input and the output
// are the same local file and the output's open would truncate it.
int dd_check_same_file(const dd_ctx* ctx);

// ---- Standard streams named (dd_std_name.cpp) ----
// A local name of standard input (fd 0) or output (fd 1), such as
// /dev/stdin, is opened as dd opens it: through the kernel's name for the
// file or disk behind the descriptor, /proc/self/fd/N with the name's query,
// a new open from its start. A pipe or a terminal, and any other name, stay
// as they are; left unnamed, the streams are used where they stand. 0, or -1
// with an error line when the new name does not fit size.
int dd_name_std_stream(char* name, size_t size, int fd);

// ---- Opening (dd_init.cpp) ----
// Opens (or, after a failure, reopens) the devices of a run: 0 or a run result.
int dd_init(dd_ctx* ctx);
// The first open of the output empties it (a copy without conv=notrunc or
// resume, without a seek point, onto no volume window).
bool dd_out_truncates(const dd_ctx* ctx);
// A set-up call on dev failed: the line "<what> [<show>] error: <dev's
// error>" and DD_ERR_FAIL; or, when a stop was asked for (it makes the
// devices' waits give up), DD_ERR_STOP and no line, as the call failed for
// the stop.
int dd_setup_failed(dd_ctx* ctx, const char* what, const char* show, bd_dev* dev);
// An open error's run result: -1 for "File not found.", "Path not found." and
// a device whose data changed since the run first opened it, else -2.
int dd_open_errno(int verrno);
// Copy mode (dd_pack.cpp): pack transport on or off for this pass; at the
// first open (first = 1) the buffers follow the block length. 0 or a run
// result.
int dd_pack_mode(dd_ctx* ctx, int first);
// The word of the run (status=md5, status=sha1, conv=swab, conv=sync) that
// keeps packed blocks from travelling unchanged, or null.
const char* dd_pack_word_refusal(const dd_ctx* ctx);

// ---- Reading and writing (dd_read.cpp, dd_write.cpp) ----
// One block of input: its bytes (0 at the end) or a run result.
int dd_read_block(dd_ctx* ctx, uint32_t* zlen);
// Reads len bytes at offset from dev (packed when zlen is given): the bytes
// read, 0 at the end, or a run result. Device I/O errors are filled as the
// run's conv flags say.
int dd_preadz_imp(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, uint32_t len, int64_t offset, uint32_t* zlen);
// The same for data a diff or sync step compares or copies: nothing is ever
// filled in, every failure is a run result (dd_cmp_read_errno).
int dd_pread_cmp(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, uint32_t len, int64_t offset);
// The run result of dev's last error, by the kind of work that failed. A
// read the device cannot serve ("Not supported.") or data that changed under
// the run ends it at once (-1): no reopen mends them.
int dd_read_errno(dd_ctx* ctx, bd_dev* dev);
int dd_read_errno_noerror(dd_ctx* ctx, bd_dev* dev);
int dd_write_errno(dd_ctx* ctx, bd_dev* dev);
int dd_cal_errno(dd_ctx* ctx, bd_dev* dev);
// A failed read (hashed: a failed hash) of data that a diff or sync step
// compares or copies. Unread data must not be compared, recorded or synced,
// so a device I/O or CRC error fails the step as a read error (-3) that the
// run retries; other hash errors keep their hash class.
int dd_cmp_read_errno(dd_ctx* ctx, bd_dev* dev, bool hashed);
// Writes (or, for clear, hash and byte count, accounts) one block.
int dd_write_block(dd_ctx* ctx, uint8_t* buf, uint32_t len, uint32_t zlen);
// Copy mode: pads and regroups a block of len bytes read, then writes it.
int dd_copy_block(dd_ctx* ctx, uint32_t len, uint32_t zlen);
// Writes the bytes still gathered for the output (ibs != obs): 0 or a run result.
int dd_flush_block(dd_ctx* ctx);
// Counts a step of n bytes, read (in) or written, in the records lines
// (after in_bytes or bytes took it in). Records are of the options' block
// sizes: a step of that size is a full record, a shorter one a partial.
// Steps of an image's own block length (pack transport, writes regrouped
// for an image) count the records the bytes moved so far make up, as dd
// counts those of a regular file.
void dd_count_records(dd_ctx* ctx, bool in, int64_t n);

// ---- conv=swab (dd_swab.cpp) ----
// The read step pads a short block under conv=sync itself (the data cipher
// and the swap need the padded block), so the copy step must not.
bool dd_read_pads(const dd_ctx* ctx);
// The input byte at offset `at`, read ahead with the block before, or -1.
int dd_swab_held(const dd_ctx* ctx, int64_t at);
// Before the block read at in_offset (r input bytes, n with its padding) is
// swapped: reads the input bytes its swap needs beyond it. 0 or a run result.
int dd_swab_fetch(dd_ctx* ctx, uint32_t r, uint32_t n);
// Swaps the block's n bytes in rbuf as its place in the stream says.
void dd_swab_apply(dd_ctx* ctx, uint32_t r, uint32_t n);

// ---- Reading ahead (dd_read_ahead.cpp) ----
// At the start of a pass's block loop: the copy reads its input ahead when
// the run and its devices allow it (any read-ahead of an earlier pass ends).
void dd_read_ahead_begin(dd_ctx* ctx);
// The input read of len bytes at in_offset, made ahead: true with rbuf
// holding what it read and *result the read's own return; false when the
// step must read itself.
bool dd_read_ahead_take(dd_ctx* ctx, uint32_t len, int64_t* result);
// After a whole block was read: starts the read of the block at offset.
void dd_read_ahead_next(dd_ctx* ctx, int64_t offset);
// Waits for a read in flight and ends the read-ahead; before the devices
// close and before a new pass.
void dd_read_ahead_end(dd_ctx* ctx);

// ---- Writing behind (dd_write_behind.cpp) ----
// At the start of a pass's block loop: a copy lets an output that can store
// a block while the next is read and packed do so, when a block that then
// fails can be taken back (every step writes the block it read, the input
// is no stream).
void dd_write_behind_begin(dd_ctx* ctx);
// At the start of each step: what the step changes, as it stands.
void dd_write_behind_mark(dd_ctx* ctx);
// After a failed write: when the output ends before out_offset, where the
// current step or the one before began, the counts, offsets and digests go
// back to that step's start.
void dd_write_behind_undo(dd_ctx* ctx);
// After the block loop, whatever its result: waits for the block in flight.
// A block that failed shows as a write error (and is taken back); ret
// otherwise.
int dd_write_behind_end(dd_ctx* ctx, int ret);

// ---- Diff and sync (dd_diff.cpp) ----
// Makes the diff record of modes 4 to 6 and sets ibs/obs: 0 or -1.
int dd_diff_new(dd_ctx* ctx, const dd_opt* opt);
void dd_diff_free(dd_ctx* ctx);
// The open step of modes 4 and 6 (chain support, piece-hash algorithm, the
// devices' hash jobs); run at every open and reopen. 0 or a run result.
int dd_diff_open(dd_ctx* ctx);
// Diff modes: the two devices' sizes differ (the compared part is the shorter).
void dd_diff_sizes_differ(dd_ctx* ctx);
// One diff or sync step: 0, 1 when nothing is left to compare or copy, or
// a negative run result. The run's verdict; the cut of a finished sync.
int diff_sync(dd_ctx* ctx);
int dd_diff_verdict(dd_ctx* ctx);
// The diff report of a run that ended with result (0 for the interim report):
// the verdict, or -8 after a stop request.
int dd_diff_report(dd_ctx* ctx, int result = 0);
int dd_sync_truncate(dd_ctx* ctx);
// The progress line's tail of modes 4 and 6 (" diff_count=..." or
// " sync_bytes=..."); empty for other modes.
void dd_diff_progress_text(dd_ctx* ctx, char* out, size_t size);
// Bytes copied by sync.
int64_t dd_sync_bytes(dd_ctx* ctx);

// ---- Reports (dd_report.cpp) ----
int dd_print_progress(dd_ctx* ctx, int64_t count, int64_t bad_offset, int sleep_secs);
int dd_hash_fetch(dd_ctx* ctx);
int dd_hash_print(dd_ctx* ctx);

// ---- The data cipher of a run (dd_crypt.cpp) ----
// Set-up from the environment: 0, or -1 when the run must not start.
int dd_crypt_init(dd_ctx* ctx);
// Enciphers or deciphers len bytes in place at the input byte offset: 0, or
// -1 when the length or offset is not whole 512-byte units.
int dd_crypt_apply(dd_ctx* ctx, int64_t offset, uint8_t* buf, uint32_t len);
// At open, once the input's size is known: 0, or -1 (with a message) when
// the run could not encipher every unit it reads.
int dd_crypt_check(dd_ctx* ctx);
// Before any device is opened: 0, or -1 with an error line naming the word
// (bs, ibs, obs, skip or seek) when a copy would read or write part of a
// 512-byte sector of a device with a sector cipher (query key alg), or of
// an output that takes whole sectors only (dd_out_sector_kind). Needs skip
// and seek checked by dd_check_offsets.
int dd_crypt_check_devices(const dd_ctx* ctx);
// Before any device is opened (dd_check.cpp): 0, or -1 with an error line
// naming the word (bs or obs) when a copy would create or empty an image
// output whose block length that word sets and which cannot hold blocks
// that long.
int dd_check_image_block(const dd_ctx* ctx);
// Before any device is opened (dd_check_out.cpp): 0, or -1 with an error
// line naming the word when a run that writes its output asks what the
// output cannot do: a volume window (vol_idx, sector_off) within an image
// that takes data only where it ends, or on a copy's output that does not
// exist; a seek point before the data of a new such image; direct I/O
// (oflag=direct, flags=direct) on an image of records of any length; a
// local name that names a directory; an image laid out for its disk's size
// from a local file of 0 bytes.
int dd_check_out_writes(const dd_ctx* ctx);
// The error line of an input of 0 bytes that an image laid out for its
// disk's size cannot be made of.
void dd_zero_input_line(const dd_ctx* ctx);
// At open, once the input's size is known and before the output is opened:
// 0, or -1 with an error line when the run would read the last sector of an
// enciphered input that ends inside it, which cannot be deciphered.
int dd_crypt_check_input(const dd_ctx* ctx);
// What makes a copy's output, opened through drv (null when none is
// found), take whole 512-byte sectors only ("enciphered", "write-cache");
// null when it takes any bytes.
const char* dd_out_sector_kind(const dd_ctx* ctx, const bd_drv* drv);
int dd_crypt_exit(dd_ctx* ctx);
