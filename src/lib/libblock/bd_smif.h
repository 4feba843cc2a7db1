// The image driver's back ends: one table of libyal functions per library
// (libvmdk, libvhdi, libewf, libsmraw, libqcow), a small registry that
// picks a table by file name, and the EWF creation settings read from a
// device name.
//
// Every libyal handle and error object is an opaque intptr_t, so one set of
// function types fits all five libraries; a null field means the back end
// lacks the operation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libpal/comm/verr.h"

struct os_file;

using yal_h = intptr_t;    // a libyal handle or file object
using yal_err = intptr_t;  // a libyal error object

enum : int32_t { SMIF_VMDK = 1, SMIF_VHDI = 2, SMIF_EWF = 3, SMIF_SMRAW = 4, SMIF_QCOW = 5 };

struct bd_smif_ops {
  int32_t kind;
  const char* name;
  const char* patterns;  // glob patterns separated by ';'
  const char* (*get_version)();
  int (*error_sprint)(yal_err* err, char* text, size_t size);
  int (*error_backtrace_sprint)(yal_err* err, char* text, size_t size);
  void (*error_free)(yal_err** err);
  int (*handle_initialize)(yal_h** h, yal_err** err);
  int (*handle_free)(yal_h** h, yal_err** err);
  int (*glob_by_name)(const char* name, size_t len, char*** names, int* count, yal_err** err);
  int (*glob)(const char* name, size_t len, uint8_t format, char*** names, int* count, yal_err** err);
  int (*glob_free)(char** names, int count, yal_err** err);
  int (*open)(yal_h* h, const char* name, int flags, yal_err** err);
  int (*open_files)(yal_h* h, char* const names[], int count, int flags, yal_err** err);
  int (*open_extent_data_files)(yal_h* h, yal_err** err);
  int (*close)(yal_h* h, yal_err** err);
  int (*set_extent_data_files_path)(yal_h* h, const char* path, size_t len, yal_err** err);
  int (*get_bytes_per_sector)(yal_h* h, uint32_t* size, yal_err** err);
  int (*get_media_size)(yal_h* h, uint64_t* size, yal_err** err);
  ssize_t (*read_buffer_at_offset)(yal_h* h, void* buf, size_t len, int64_t offset, yal_err** err);
  ssize_t (*write_buffer_at_offset)(yal_h* h, const void* buf, size_t len, int64_t offset, yal_err** err);
  int (*set_media_size)(yal_h* h, uint64_t size, yal_err** err);
  ssize_t (*write_finalize)(yal_h* h, yal_err** err);
  int (*get_utf8_header_value)(yal_h* h, const uint8_t* id, size_t id_len, uint8_t* val, size_t size,
                               yal_err** err);
  int (*set_utf8_header_value)(yal_h* h, const uint8_t* id, size_t id_len, const uint8_t* val, size_t len,
                               yal_err** err);
  int (*get_utf8_hash_value)(yal_h* h, const uint8_t* id, size_t id_len, uint8_t* val, size_t size,
                             yal_err** err);
  int (*set_utf8_hash_value)(yal_h* h, const uint8_t* id, size_t id_len, const uint8_t* val, size_t len,
                             yal_err** err);
  int (*set_maximum_segment_size)(yal_h* h, uint64_t size, yal_err** err);
  int (*get_offset)(yal_h* h, int64_t* offset, yal_err** err);
  int (*set_bytes_per_sector)(yal_h* h, uint32_t size, yal_err** err);
  int (*set_compression_method)(yal_h* h, uint16_t method, yal_err** err);
  int (*set_compression_values)(yal_h* h, int8_t level, uint8_t flags, yal_err** err);
  int (*set_format)(yal_h* h, uint8_t format, yal_err** err);
  int (*get_sectors_per_chunk)(yal_h* h, uint32_t* count, yal_err** err);
  int (*get_maximum_segment_size)(yal_h* h, uint64_t* size, yal_err** err);
  // The chunks a read could not verify (EWF): the library gives zeros for
  // them when asked to and lists their sectors.
  int (*set_read_zero_chunk_on_error)(yal_h* h, uint8_t zero, yal_err** err);
  int (*get_number_of_checksum_errors)(yal_h* h, uint32_t* count, yal_err** err);
  int (*get_checksum_error)(yal_h* h, uint32_t index, uint64_t* first, uint64_t* count, yal_err** err);
};

// Why the library's open of an image failed, for the user, from its error
// backtrace (trace): the part of the image its innermost failing step read
// ("the library does not read the image's footer (unsupported format
// version: 0x01010000)"), or its words alone when they name none.
std::string smif_open_cause(const std::string& trace);

// Fills the five tables and registers them (vmdk, vhdi, ewf, smraw, qcow).
// 0; run once, before any device is opened.
int libyal_smif_init();

// The registry: 8 slots. register: 0, or -1 when all are taken. find: the
// last registered back end whose patterns match the path (ASCII case
// ignored), or null. names: the registered names, last first, each followed
// by a blank.
int smif_ops_register(const bd_smif_ops* ops);
const bd_smif_ops* smif_ops_find(const char* path);
char* smif_ops_names(char* buf, size_t size);

// Case metadata of a new EWF image: query key and header value name.
struct smif_header_key {
  const char* key;
  const char* header;
};
extern const smif_header_key smif_header_keys[7];

// The longest case value (bytes of UTF-8) a new image takes: what the
// libewf tools read back and show (ewfinfo's values hold 511 bytes).
constexpr size_t kSmifHeaderValueMax = 511;

// Why the header cannot hold value as typed (a control character, bytes
// that are not UTF-8, more than kSmifHeaderValueMax bytes), or null when it
// can. The reason never quotes the value.
const char* smif_header_value_check(const char* value);

// What a device name asks of a new EWF image.
struct smif_ewf_param {
  int32_t pack_level;  // 0, 1 or 2
  // The case metadata, in smif_header_keys' order; "" when absent.
  char headers[7][kSmifHeaderValueMax + 1];
};

// Reads the query keys of name into p. 0, or -1 with errp filled when a
// value is out of range.
int smif_ewf_param_read(const char* name, smif_ewf_param* p, errp_rec* errp);

// The segment names of a new EWF image at base (the image's path without
// its extension). name: segment n (1 to 14971), "<base>.E01" to
// "<base>.E99", then "<base>.EAA" to "<base>.ZZZ"; 0, or -1 when n is out of
// range or out does not hold it.
int smif_ewf_segment_name(const char* base, int n, char* out, size_t size);

// The directory of base as typed ("." when it names none), and base's last
// component into leaf (when not null).
std::string smif_ewf_dir_of(const char* base, std::string* leaf);

// A name of the set that the new image may be read with, found holding an
// older set's segment of this user's own: it goes when the new image takes
// the names.
struct smif_ewf_part {
  std::string name;  // in the set's directory ("x.E02")
  dev_t dev;
  ino_t ino;
};

// Whether the names the new image may take, segments 1 to upto (or up to
// the first name missing after the first, when that comes later), hold
// only an older set's own segments (or, under the first name, an empty
// file), each a regular file of the effective user with one name that no
// one else can write. 0 when they do (or hold nothing), with those parts in
// *old; 1 when a name holds what is no part of an older set, 2 when it
// holds a part that may hold another user's data (kept then names the
// first such file and says why it is kept); -1 with errno.
int smif_ewf_set_scan(int dirfd, const char* base, int upto, std::vector<smif_ewf_part>* old, char* kept,
                      size_t size);
// The same for the directory base names, reached by os_walk_dir: also 3
// (kept holds the whole reason) when the directory is reached through a
// link another user planted, or when other users may rename files in it
// and the library cannot be held to a directory of the run's own there
// (no /proc).
int smif_ewf_set_check(const char* base, int upto, char* kept, size_t size);
// Why a new image at base cannot be written in its directory dirfd when
// the library can (pinned) or cannot be handed a directory by descriptor,
// the whole refusal with what to do instead; empty when it can.
std::string smif_ewf_dir_refusal(int dirfd, const char* base, bool pinned);
// Walks to the directory of base (making what is missing, with make) into
// *dirfd. 0; 3 with the whole refusal in kept when the walk passes a link
// it must not follow; -1 with errno.
int smif_ewf_dir_walk(const char* base, int make, int* dirfd, char* kept, size_t size);
// What to do instead of what a refusal refuses, to follow its text: a line
// of the program's own, kept apart from the text (after a '\0') so that
// nothing a name in the text carries can pass for one.
std::string smif_ewf_advice(const char* line);
// A refusal (with its advice, if any) into kept, as the message and the own
// lines that follow it (errp_add_line): the text cut to fit with the
// list's end (size >= 2), as str_safecopy_trunc cuts, and each advice
// after it when it fits whole.
void smif_ewf_keep(char* kept, size_t size, const std::string& text);
// The advice that smif_ewf_keep wrote into kept after its text, as own
// lines of err.
void smif_ewf_kept_lines(errp_rec* err, const char* kept);

// Where the finish of a run's image stands, as the run records it in its
// folder: a later run for the same set reads it to tell what it may remove
// and what it must complete or keep.
enum : int32_t {
  SMIF_EWF_WRITING = 0,    // no record: the library never closed the image
  SMIF_EWF_CLOSING = 1,    // the close began; the image may be whole
  SMIF_EWF_CLOSED = 2,     // whole in the folder, the set's names untouched
  SMIF_EWF_FINISHING = 3,  // the older set's parts move aside, the new in
  SMIF_EWF_DONE = 4,       // the new image holds the names; the older goes
  SMIF_EWF_KEPT = 5,       // whole in the folder, and the user was told it is kept
};

struct smif_ewf_record {
  int32_t phase = SMIF_EWF_WRITING;
  std::vector<smif_ewf_part> made;  // the new image's segments, first first
  std::vector<smif_ewf_part> old;   // the older set's parts it replaces
};

// How a run tells the folder it made from a directory put under its name
// meanwhile (bd_smif_ewfmade.cpp).
enum : int32_t {
  SMIF_EWF_TOLD_NONE = 0,    // no folder made yet
  SMIF_EWF_TOLD_OWNER = 1,   // made as the owner of an id no account has (root)
  SMIF_EWF_TOLD_BIRTH = 2,   // born after the run asked for it
  SMIF_EWF_TOLD_ALONE = 3,   // no one else may rename names in the set's directory
  SMIF_EWF_TOLD_CHECKS = 4,  // empty, two links, this user's, the mode it was made with
};

// A new EWF image is written into a directory of the run's own made inside
// the set's directory (mode 0700, so no other user can add, rename or
// remove a name in it), which the library is handed as /proc/self/fd/N:
// it opens its segments by name, following links and emptying what it
// finds, and only there can no one else put a name in its way. Once the
// image is whole and closed, the older set's parts are moved into the
// folder and the segments to their names, and the older parts go only
// then; the folder's record says at every step which image is whole where.
struct smif_ewf_stage {
  int dirfd = -1;        // the set's directory, as the walk reached it
  int stagefd = -1;      // the run's own directory in it, locked while the run lives
  std::string stage;     // its name in the set's directory
  std::string base;      // the image's path without extension, as typed
  std::string leaf;      // the last component of base ("x")
  std::string lib_base;  // what the library is given in base's place
  // The directory part of lib_base and of base, so that the library's
  // messages can show the path typed.
  std::string lib_dir, dir;
  smif_ewf_record rec;   // what the folder's record says
  int32_t told = SMIF_EWF_TOLD_NONE;  // how the last folder made was told apart
  // The folders made on the way to the set's directory, the deepest first:
  // an image that will not be whole takes them back (where still empty).
  std::vector<std::string> made_dirs;
  // The names of folders this run made that were taken away or replaced as
  // it made them: what is under them now is no killed run's.
  std::vector<std::string> replaced;
};

// The run folders (".<leaf>.E01.zqdd-XXXXXXXXXXXX") of a set's directory.
//
// make: makes a new one, opened and verified to be the directory just
// made (as s->told says), given to this user, locked and marked as this
// run's for this set (s->stage, s->stagefd). 0; 1 when the file system
// gives it modes that let others write it (removed again); 2 when each one
// made was replaced or taken away before it could be held (none of those
// is touched; *why says how the last one was); -1 with errno. What was
// held and then failed is removed.
int smif_ewf_run_make(smif_ewf_stage* s, std::string* why);
// claim: opens name as a folder a run of this user made for this set
// (marked so, this user's, writable by no one else) that no living run
// holds, locked into *fd: 0. 2 when it is one a run of this user's began
// and never marked whole (nothing in it but a mark cut short), or one
// root's run began under an id no account has that this user cannot look
// into (*fd then only leads to it); 1 when it is none of these (it is left
// alone). For root, folders of ids no account has count as its own.
int smif_ewf_run_claim(const smif_ewf_stage* s, const char* name, int* fd);
// Whether uid is one root's runs make their folders as: an id in the
// upper half of the range, which no account has.
bool smif_ewf_token_owner(uid_t uid);
// Writes the run's mark into its folder runfd (new, synced). 0, or -1
// with errno.
int smif_ewf_mark_write(const smif_ewf_stage* s, int runfd);
// Removes a folder claimed as one a run began and never marked whole (its
// cut mark, then the folder while name leads to it), as
// smif_ewf_folder_rmdir.
int smif_ewf_unmade_remove(int dirfd, const std::string& name, int fd, const std::string& shown);
// Whether the directory fd holds no name.
bool smif_ewf_dir_empty(int fd);
// Twelve random hexadecimal digits for a folder's name; false when the
// system gives no random bytes.
bool smif_ewf_random_suffix(std::string* out);
constexpr size_t kSuffixDigits = 12;
// The name of a run's directory for the set leaf, less its random part
// (".<leaf>.E01.zqdd-").
std::string smif_ewf_stage_prefix(const std::string& leaf);
// The names in the directory dirfd leads to ("." and ".." left out) that
// keep(name) takes. 0, or -1 with errno when it cannot be listed.
int smif_dir_names(int dirfd, const std::function<bool(const char*)>& keep, std::vector<std::string>* out);
// Removes the run folder runfd, found under name in dirfd (shown so): the
// segments of leaf in it, its record and mark, then the folder itself
// while the name still leads to it. 0, or -1 with errno (what is left
// stays; the record and mark stay while anything else does).
int smif_ewf_run_remove(int dirfd, const std::string& name, int runfd, const std::string& leaf,
                        const std::string& shown);
// Makes the directory name in dirfd (0700 less the umask) owned by a user
// id no account has (*owner), where the run may: 0; 1 when it is made as
// this user's own (*owner the effective id); -1 with errno.
int smif_ewf_mkdir_owned(int dirfd, const char* name, uid_t* owner);
// Whether name in dirfd leads to the directory fd holds.
bool smif_ewf_folder_held(int dirfd, const std::string& name, int fd);
// Renames the folder fd holds from one name in dirfd to another that is
// free, only while from leads to it (a swap meanwhile is undone). 0, or -1
// with errno (ESTALE: the folder is no longer under from).
int smif_ewf_folder_rename(int dirfd, const std::string& from, const std::string& to, int fd);
// Removes the empty folder fd holds under name in dirfd, only while the
// name leads to it. 0; 1 when another directory took the name as it was
// removed and went in its place (said on a line naming shown); -1 with
// errno (ESTALE: the folder is no longer under name).
int smif_ewf_folder_rmdir(int dirfd, const std::string& name, int fd, const std::string& shown);
// The folder fd holds as the user should be told it: dir + name while the
// name leads to it; else *moved, and where it is now ("" when that cannot
// be told).
std::string smif_ewf_folder_where(int dirfd, const std::string& dir, const std::string& name, int fd,
                                  bool* moved);
// What to say of a folder moved away, now at where ("" when unknown).
std::string smif_ewf_moved_text(const std::string& where);
// A line the user sees at the default level ("warning: ..." or "error:
// ...", ending in a newline), written as every console line is.
void smif_ewf_tell(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A folder's or file's path as a log line shows it: a folder of it may
// spell a URL, whose password is not shown.
std::string smif_ewf_path_shown(const std::string& path);
// The folder's record: written whole or not at all (renamed into place,
// synced). 0, or -1 with errno. read: 0 (phase WRITING when there is
// none); -1 when it is unreadable or not this user's own.
int smif_ewf_record_write(int runfd, const smif_ewf_record& r);
int smif_ewf_record_read(int runfd, const std::string& leaf, smif_ewf_record* r);
// Carries the finish of r forward from wherever it stands: the older
// parts into the folder's "old" directory, the new segments to their names
// (the last first), then the older parts removed. 0; -1 with errno and the
// name that failed in *at (EEXIST: a file took it). An older part that
// cannot be removed at the end is said on a line naming shown (the
// folder), and stays there for a later run.
int smif_ewf_finish_forward(int dirfd, int runfd, smif_ewf_record* r, std::string* at, const std::string& shown);
// Whether a finish recorded in r moved any file yet: one that did not
// leaves the new image whole in the folder and the older set under its
// names, and is kept as such.
bool smif_ewf_finish_begun(int dirfd, int runfd, const smif_ewf_record& r);
// Takes a finish back: the new segments into the folder, the older parts
// to their names. 0 when the new image is whole in the folder again (phase
// CLOSED) and the older set back; -1 with errno.
int smif_ewf_finish_back(int dirfd, int runfd, smif_ewf_record* r);
// What to do with a whole image left in folder (as shown) of count
// segments: one line.
std::string smif_ewf_whole_advice(const std::string& folder, const std::string& dir, const std::string& leaf,
                                  size_t count);
// Clears, completes or keeps what earlier runs for the set left: a folder
// whose image was never closed goes, an interrupted finish is completed
// (or taken back), a whole image is kept, a folder a run was killed in as
// it made it goes (an empty one of root's only where s->told says this
// run could not tell such a folder from root's own directory either, else
// it is named); each said on a line.
void smif_ewf_clear_left(smif_ewf_stage* s);

// Walks to the set's directory, makes the run's own directory there, and
// clears what earlier runs left (smif_ewf_clear_left). 0; 3 with the
// reason in kept when the directory cannot be written safely
// (smif_ewf_set_check's 3, or folders that others may write or that are
// replaced as they are made); -1 with errno. A failure takes back the
// folders made on the way.
int smif_ewf_stage_open(smif_ewf_stage* s, const char* base, char* kept, size_t size);
// Whether the name of the run's directory for the set at base (longer than
// any other name the set takes) fits its folder: 0; else -1 (errno
// ENAMETOOLONG) with *shown that directory's path, its random part as
// twelve 'X', and *most the characters a name holds there.
int smif_ewf_stage_fits(const char* base, std::string* shown, long* most);
// The segments the library wrote there (1 to n, the first missing ends
// them); 0 when none.
int smif_ewf_stage_count(const smif_ewf_stage* s);
// Records that the library's close begins (the image may be whole from
// then on, and no later run removes it). 0, or -1 with errno.
int smif_ewf_stage_closing(smif_ewf_stage* s);
// Moves the whole image to its names (smif_ewf_finish_forward). 0; 1 or 2
// as smif_ewf_set_scan (the older set then stays); 4 with the name in kept
// when a file took a name meanwhile; -1 with errno. On 1, 2 and 4, and on
// -1 when s->rec.phase is CLOSED again, the image is whole in the run's
// directory (smif_ewf_stage_path) and the older set under its names; on
// -1 with phase FINISHING the finish could be neither completed nor taken
// back, and its record says where each part lies.
int smif_ewf_stage_publish(smif_ewf_stage* s, char* kept, size_t size);
// Gives the run's directory, holding a whole image that could not take its
// names, a name of its own the next run leaves alone and the user sees
// ("x.E01.whole-XXXXXXXXXXXX"). 0, or -1 with errno (it keeps its name then).
int smif_ewf_stage_keep(smif_ewf_stage* s);
// The run's directory as typed ("<dir>/.x.E01.zqdd-XXXXXXXXXXXX").
std::string smif_ewf_stage_path(const smif_ewf_stage* s);
// Removes the segments there and the directory itself (an image that will
// not be whole).
void smif_ewf_stage_discard(smif_ewf_stage* s);
// Lets the directories go (the run's own stays when it is not empty).
void smif_ewf_stage_release(smif_ewf_stage* s);
// "/proc/self/fd/<dirfd>" into out when that path leads to dirfd's own
// directory; else -1.
int smif_ewf_dir_pin_path(int dirfd, char* out, size_t size);

// len bytes of file at off, as qemu-img reads an image's headers and
// tables: what lies past the file's end (or past any offset a file can
// have) reads as zeros. 0, or -1 with errno.
int smif_read_padded(os_file* file, void* buf, size_t len, uint64_t off);

// Where a QCOW image's tables place its clusters, read from the file
// itself: libqcow trusts them and reads (and copies out) whole clusters
// past the end of a cut file, so every read is checked against the file
// first.
struct smif_qcow_map {
  os_file* file = nullptr;  // the image file (not owned)
  int64_t file_size = 0;
  uint32_t version = 0;       // 1, 2 or 3
  uint32_t cluster_bits = 0;  // a cluster holds 1 << cluster_bits bytes
  uint32_t l2_bits = 0;       // an L2 table holds 1 << l2_bits entries
  uint64_t media_size = 0;
  std::vector<uint64_t> l1;
  int64_t l2_at = -1;  // the file offset of the L2 table held in l2
  std::vector<uint64_t> l2;
  // Versions 2 and 3: the stretches of the file [first, end) that hold the
  // header and the tables other than L2 (L1, refcount table and blocks,
  // snapshot table and snapshot L1 tables), sorted and apart; and the
  // clusters (offset >> cluster_bits, sorted) of the active L2 tables. A
  // disk's data placed on them is none of its own.
  std::vector<std::pair<uint64_t, uint64_t>> meta;
  std::vector<uint64_t> l2_tables;
};

// Reads the header and the L1 table of the image open as file, and lists
// the clusters of its tables. 0; 1 with *why when the file is no QCOW image
// this reader can read: a damaged or cut header or L1 table, an unknown
// version, and what qemu-img refuses to read as a disk of its own (a field
// out of its range, an encryption, a backing file, data kept in another
// file, features it does not know); -1 with errno.
int smif_qcow_map_open(smif_qcow_map* m, os_file* file, const char** why);
// The first stretch of [offset, offset + len) of the disk whose clusters
// the library cannot read whole from the file (their table or data lies
// past its end, at an offset no cluster can start at, or on the image's
// own header or tables), or that no disk holds (an entry with reserved
// bits set, a compressed one without an offset). 0 when there is none; 1
// with the stretch in *bad_off and *bad_len and the reason in *why; -1
// with errno.
int smif_qcow_map_check(smif_qcow_map* m, int64_t offset, int64_t len, int64_t* bad_off, int64_t* bad_len,
                        const char** why);
// The library's read of len bytes of the disk at offset into buf: the
// count read, or -1 (the reader records why).
using smif_qcow_lib_read = std::function<ssize_t(void* buf, size_t len, int64_t offset)>;
// Reads the disk's [offset, offset + len), whose stretch smif_qcow_map_check
// found readable: the clusters whose entries say they read as zeros (the
// zero flag of version 3) are zeroed here, the others read through lib, a
// run of them at a time; the library reads such a cluster at the offset
// its entry still holds. The count read (short when lib's is), -1 when lib
// failed, -2 with errno.
ssize_t smif_qcow_map_read(smif_qcow_map* m, int64_t offset, void* buf, size_t len, const smif_qcow_lib_read& lib);

// A VMDK file as its sparse header (when it starts with one) and the
// descriptor it holds describe it.
struct smif_vmdk_file {
  bool sparse = false;  // the file starts with a sparse header
  // Its descriptor makes it an image in one file: its data is the file
  // itself, whatever name the descriptor gives it.
  bool self = false;
  std::string name;  // the data file its descriptor names ("" for none)
};

// The sparse header that tells the layout of the VMDK file open as file,
// of size bytes: the first sector's into first (512 bytes), and into h the
// same or, when the first places the grain directory in a footer, the
// footer's. 0; 1 with *why when the footer is missing; 2 when the file
// starts with no sparse header; -1 with errno.
int smif_vmdk_header(os_file* file, int64_t size, uint8_t* first, uint8_t* h, std::string* why);
// One extent line of a descriptor ("RW 8192 SPARSE \"name\""): true with
// its size in sectors (all ones when it is no number), type and file name.
bool smif_vmdk_extent_line(const std::string& line, uint64_t* sectors, std::string* type, std::string* name);
// Checks the header of the VMDK file open as file (the one in its footer
// when it keeps it there) and its descriptor, before libvmdk reads them:
// 0 (also for a file that holds no sparse header), with what they name in
// *out; 1 with *why when qemu-img refuses the header, or the descriptor
// tells another disk than the header (another size, more extents, a parent
// disk); -1 with errno.
int smif_vmdk_check(os_file* file, smif_vmdk_file* out, std::string* why);
// The same for the file at path: 0, 1 with *why, -1 with errno.
int smif_vmdk_open_check(const char* path, smif_vmdk_file* out, std::string* why);
// Has libvmdk, whose handle h opened the one-file image at path, read the
// image's data from that file itself rather than from the file its
// descriptor names. 0; -1 with the library's trace in *trace. *pool, once
// set, holds the file for the library until smif_vmdk_self_free, which
// comes after the handle is freed.
int smif_vmdk_open_self(yal_h* h, const char* path, yal_h** pool, std::string* trace);
void smif_vmdk_self_free(yal_h** pool);
// Why libvmdk could not open the VMDK file at path, whose trace (its error
// backtrace) is given: the field or part of the file at fault, and what is
// wrong with it, in words that do not repeat the path.
std::string smif_vmdk_refusal(const char* path, const std::string& trace);

// The sectors first to last that an EWF read covered and the library could
// not verify (a chunk whose checksum failed, or whose data is missing or
// cut): 1 with the first and last of them in *bad_first and *bad_last, 0
// when every one was verified, -1 when the library cannot say.
int smif_ewf_unverified(const bd_smif_ops* o, yal_h* h, uint64_t first, uint64_t last, uint64_t* bad_first,
                        uint64_t* bad_last);

// A split raw image's segments as they lie on disk. libsmraw takes the
// names up to the first one missing, each segment at the size it has: a
// segment missing or cut in the middle of the set would drop or shift all
// that follows it without a word. Every segment but the last holds as many
// bytes as the first, or, when the first is cut or empty, as every one
// between it and the last.
struct smif_raw_set {
  std::vector<std::string> names;  // the first segment to the last found
  std::vector<int64_t> sizes;      // -1 where a name holds nothing
  int64_t segment = 0;             // the size of every segment but the last
  int64_t whole = 0;               // the disk's size, as the set gives it
  int64_t good_end = 0;            // the library reads right up to here
  bool damaged = false;
};

// Finds the set whose first names (as the library globbed them) are given.
// 0 (s->damaged tells whether a segment is missing, empty or cut); 1 with
// *why when its layout cannot be told (a segment before the last is longer
// than the first, or the first is cut and the others do not say by how
// much); -1 with errno.
int smif_raw_set_scan(char* const names[], int count, smif_raw_set* s, std::string* why);
// Reads [offset, offset + len) of a damaged set from its segments: len;
// 0 with the first stretch that no segment holds in *bad_off and *bad_len
// and the reason in *why; -1 with errno.
ssize_t smif_raw_set_read(const smif_raw_set* s, void* buf, size_t len, int64_t offset, int64_t* bad_off,
                          int64_t* bad_len, std::string* why);

// Reads exactly len bytes of file at off: 0, or -1 with errno (EIO when
// the file ends first).
int smif_read_all(os_file* file, void* buf, size_t len, int64_t off);
// Whether [a, a + a_len) and [b, b + b_len) share a byte; no sum of the
// arguments is formed, so any offsets a file may claim are safe.
bool smif_overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len);

// Where a VHD or VHDX image's own header and table place its blocks, read
// from the file itself once libvhdi opened it: what the library takes
// without a check (a footer that fails its checksum, a table too short for
// the disk, a block placed on the image's header) is refused at the open,
// and the blocks it cannot read whole from the file are named before it
// reads them.
struct smif_vhdi_map {
  uint64_t file_size = 0;
  uint64_t media_size = 0;  // as the header gives it
  uint64_t block_size = 0;  // 0: a fixed disk, no table
  // The blocks the library cannot read (past the file's end, or in a
  // state the image may not hold), in ascending order, with the reason.
  std::vector<std::pair<uint64_t, const char*>> bad;
};

// Reads a VHD (vhd) or VHDX (vhdx) image's header and table from file.
// 0; 1 with *why naming the field when the image is to be refused; -1
// with errno.
int smif_vhd_map_open(smif_vhdi_map* m, os_file* file, const char** why);
int smif_vhdx_map_open(smif_vhdi_map* m, os_file* file, const char** why);
// Whether the image open as file (named path) is to be read as VHDX: it
// starts with the VHDX signature, or is named so and holds no VHD footer
// (the library would take it for a damaged VHD). -1 with errno.
int smif_vhdi_is_vhdx(os_file* file, const char* path);
// The first stretch of [offset, offset + len) of the disk in blocks the
// library cannot read: 0 when there is none; 1 with the stretch in
// *bad_off and *bad_len and the reason in *why.
int smif_vhdi_map_check(const smif_vhdi_map* m, int64_t offset, int64_t len, int64_t* bad_off, int64_t* bad_len,
                        const char** why);

// The library's own words in its error trace (a libyal backtrace): its
// first, innermost line without the function's name.
std::string smif_library_words(const std::string& trace);

// What the sections of one EWF segment file say, as far as they can be
// walked from its file header.
struct smif_ewf_walk {
  uint64_t chunks = 0;   // the chunks its tables list
  uint32_t segment = 0;  // the segment number its file header gives
  int64_t bad_at = -1;   // where the walk stopped on damage
  const char* why = nullptr;
  // The type of the section at fault ("volume"), or "" when the fault is
  // in its descriptor or the file header.
  char section[17] = "";
};

// Walks the sections of the segment open as file up to its last ("done"
// or "next"), and checks what libewf checks of the sections it reads at an
// open (the checksums of volume, table, digest and hash sections, the
// compressed text of header sections). 0 when it walks whole; 1 with the
// place and the reason in w when the file header or a section is cut or
// damaged or a section does not lead on to the next; 2 when the segment is
// of the second format (Ex01, Lx01), which the walk does not read; -1 with
// errno.
int smif_ewf_walk_segment(os_file* file, smif_ewf_walk* w);
// The damage a walk found, in a user's words: what is at fault, and where
// ("the volume section (at offset 1234) fails its checksum").
std::string smif_ewf_walk_text(const smif_ewf_walk& w);
// Why libewf could not open the set of segments names (count of them,
// first first), whose trace (the library's error backtrace) is given: the
// segment at fault and what is wrong with it.
std::string smif_ewf_refusal(char* const names[], int count, const std::string& trace);
