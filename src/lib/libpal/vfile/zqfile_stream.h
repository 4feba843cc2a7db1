// Reading, writing and positioning on a zqfile. One buffer per object serves
// either reading or writing at a time. Two text-mode rules of their own:
// byte reads drop carriage returns, and line reads turn a CR LF ending into
// LF. Results follow the standard stream calls; -1 is end of file or failure.
// End of file and error are sticky until cleared.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/vfile/zqfile.h"

// Whole elements taken (count when all size * count bytes were).
size_t zqfile_fwrite(const void* buf, size_t size, size_t count, zqfile* f);
int zqfile_fputc(int c, zqfile* f);
// Writes text and "\n"; -1 when the text was not written whole.
int zqfile_fputs(const char* text, zqfile* f);
int zqfile_fprintf(zqfile* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int zqfile_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int zqfile_putchar(int c);
int zqfile_puts(const char* text);
// 0 or -1; a null object flushes every object open for writing.
int zqfile_fflush(zqfile* f);

int zqfile_fseeko(zqfile* f, int64_t offset, int whence);
int zqfile_fsetpos(zqfile* f, int64_t offset);
void zqfile_rewind(zqfile* f);  // also clears the error flag
int64_t zqfile_ftello(zqfile* f);
int zqfile_fgetpos(zqfile* f, int64_t* pos);
int64_t zqfile_size(zqfile* f);

size_t zqfile_fread(void* buf, size_t size, size_t count, zqfile* f);
int zqfile_fgetc(zqfile* f);
int zqfile_getchar();
char* zqfile_fgets(char* buf, int n, zqfile* f);
char* zqfile_gets(char* buf, int n);
// zqfile_fgets, converted to UTF-8 from the object's code page.
char* zqgets_to_utf8(char* buf, int n, zqfile* f);
// One line with its "\n" into *line (grown with os_realloc); its length, or
// -1 when nothing was read.
ssize_t zqfile_getline(char** line, size_t* cap, zqfile* f);
int zqfile_ungetc(int c, zqfile* f);

int zqfile_feof(zqfile* f);
int zqfile_ferror(zqfile* f);
void zqfile_clearerr(zqfile* f);
int zqfile_fileno(zqfile* f);  // descriptor of a file-layer or descriptor handle

// Writes pending output and then data[0..n) through the driver; n, or the
// new bytes written when the driver failed (error flag set then). Lock held.
ssize_t __zqfile_writv(zqfile* f, const void* data, size_t n);
