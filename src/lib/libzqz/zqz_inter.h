// The offset table of a finished zqz image and its maintenance: a record
// after the last data record (length word with the top bit set, 64-bit
// entries, the same word again) whose entries are those of the side file.
#pragma once

#include <cstdint>

struct zqz_handle;

// Finishing call: moves the side file's entries into the offset table and
// deletes the side file. 0, or -1 when the side file is missing or foreign.
int zqz_woff_cache_write_to_file(zqz_handle* h);
// Writes (or rewrites) the table record and points the header at it. 0/-1.
int zqz_off_cache_write_buf(zqz_handle* h, const uint8_t* entries, uint32_t len);
// At a read-only open: the granule index, filled from the table or the side
// file. 0, or negative when the table is damaged.
int zqz_off_cache_enable(zqz_handle* h);
// Reads and checks the table and passes it to off_cache_set_buf (mode 1 load,
// 2 verify): its result, -1 on read or allocation failures, -2 damaged.
int zqz_off_cache_file(zqz_handle* h, int mode);
// An image whose writer stopped before close has records beyond the length
// in its header: finds the end of the last complete record (from the side
// file's last entry on) and takes the length it gives. For a writable image
// a torn record after it is cut off. 0, or -1 on a file error.
int zqz_recover_tail(zqz_handle* h, int64_t file_size);
// The index of the records an image holds (what its side file would hold),
// walked from the first record, in a new buffer (os_free it; null with a
// length of 0 when the image holds a single granule). 0, or -1 with the
// error record set.
int zqz_index_walk(zqz_handle* h, uint8_t** out, uint32_t* out_len);
// 1 when the side file belongs to the image and holds exactly the entries
// of the records written so far (so a writer carrying on can keep it), else 0.
int zqz_side_file_fits(zqz_handle* h);
// Moves the table's entries into the open side file and removes the table
// record, so that appends continue the data. 0 or -1.
int zqz_off_cache_reopen(zqz_handle* h);

int zqz_has_off_cache(zqz_handle* h);
int zqz_off_cache_verify(zqz_handle* h);
int zqz_off_cache_save(zqz_handle* h);
int zqz_off_cache_test(zqz_handle* h);
int zqz_off_cache_fix_del(zqz_handle* h);
