// The system's own error numbers (verrno), their fixed texts, the error record
// that a failing function fills for its caller, and the mappings between
// verrno and the operating system's errno.
//
// A verrno is a negative int (0 is success). Functions with an `errp`
// parameter accept null there and then report nothing.
#pragma once

#include <cstdint>

// The codes that the system's code names; verr2str gives their texts.
enum : int32_t {
  VERR_SUCCESS = 0,
  VERR_GENERAL_FAILURE = -1,
  VERR_INVALID_PARAMETER = -2,
  VERR_INVALID_MAGIC = -3,
  VERR_LOCK_FAILED = -5,
  VERR_NO_MEMORY = -8,
  VERR_VERSION_MISMATCH = -11,
  VERR_NOT_IMPLEMENTED = -12,
  VERR_CANCELLED = -14,
  VERR_NOT_SUPPORTED = -37,
  VERR_ACCESS_DENIED = -38,
  VERR_TIMEOUT = -40,
  VERR_FILE_NOT_FOUND = -102,
  VERR_PATH_NOT_FOUND = -103,
  VERR_EOF = -110,
  VERR_FILENAME_TOO_LONG = -120,
  VERR_WRITE_PROTECT = -113,
  VERR_BAD_FILE_HEAD = -147,
  VERR_BAD_FILE_DATA = -148,
  VERR_DISK_FULL = -152,
  VERR_DISK_CHANGED = -153,
  VERR_DEV_IO_ERROR = -250,
  VERR_DEV_CRC_ERROR = -254,
  VERR_DEV_NO_SUCH_DEVICE = -258,
  VERR_NET_IO_ERROR = -400,
  VERR_NET_PROTOCOL_ERROR = -466,
};

// Error record. The caller owns it; file and func point to constant texts.
struct errp_rec {
  const char* file;
  const char* func;
  int32_t line;
  int32_t verrno;
  char msg[4096];  // empty: the text of verrno stands
};

// Callbacks that report their own failures: vperror(user, errp).
using vperror_fn = void (*)(void* user, errp_rec* errp);

// Text of a verrno (static); "Invalid error code" for a code without a row.
const char* verr2str(int verrno);

// One row of the message table; the table ends with a row whose text is null.
struct verr_msg {
  const char* text;
  int32_t code;
};
const verr_msg* verr_msg_table();

// Texts of errno values: strerror, or "ok" for 0.
const char* os_strerror();
const char* os_last_strerror();
const char* os_strerror_of(int eno);
// strerror text of eno into buf, trimmed; "unkown os_errno=%u (0x%x)" when
// the system has no text.
char* os_strerror_buf(int eno, char* buf, unsigned size);

// Fills the record (argument order: file, line, function). A null format
// leaves the message empty.
void errp_set(errp_rec* errp, const char* file, int line, const char* func, int verrno, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
// As errp_set, then appends a blank (unless present) and `extra`.
void errp_set2(errp_rec* errp, const char* file, int line, const char* func, int verrno, const char* extra,
               const char* fmt, ...) __attribute__((format(printf, 7, 8)));
// The message, or the text of the verrno when the message is empty.
const char* errp_str(const errp_rec* errp);
void errp_copy(errp_rec* dst, const errp_rec* src);
// Lines of the program's own that follow the message, such as what to do
// instead: each stands after the NUL that ends the one before it in msg,
// and an empty one ends them (a double-NUL list), so that nothing a name or
// value in the message carries can make one. A line that shows the message
// shows each of them as a line of its own. errp_set starts with none.
// Appends one (dropped when msg has no room for it).
void errp_add_line(errp_rec* errp, const char* line);
// The first of them (the next: the text after its terminator), or "" when
// there is none.
const char* errp_lines(const errp_rec* errp);

// Fills `errp` at the caller's position.
#define ERRP_SET(errp, verrno, ...) errp_set((errp), __FILE__, __LINE__, __func__, (verrno), __VA_ARGS__)

// errno -> verrno (-1 with a warning for a value without a row).
int os_verr_get(int eno);
// verrno -> errno (1 with a warning for a code without a row; -1 gives 1).
int verr_2_posix(int verrno);
// Sets errno to verr_2_posix(verrno) and returns it.
int verr_set_errno(int verrno);
int os_set_verr(int verrno);

// Returns its argument.
int os_nop(int x);
