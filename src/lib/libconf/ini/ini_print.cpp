// Printing dictionaries to virtual files.
#include <cstring>

#include "libconf/ini/iniparser.h"
#include "libpal/string/str_buf.h"
#include "libpal/vfile/zqfile_stream.h"

// Writes nothing when ini_write_text refuses the dictionary or yields empty text; otherwise the
// whole text goes out in one write.
void ini_print(const dictionary* d, zqfile* stream) {
  if (!d || !stream) return;
  str_buf* text = str_buf_new();
  if (text && ini_write_text(d, text) == 0 && text->len) zqfile_fwrite(text->data, 1, text->len, stream);
  str_buf_free(text);
}

// An entry with a null value, such as the entry the reader stores for a section header, prints as
// UNDEF.
static void print_entry(const dictionary* d, int i, zqfile* stream) {
  if (d->val[i]) {
    zqfile_fprintf(stream, "[%s]=[%s]\n", d->key[i], d->val[i]);
  } else {
    zqfile_fprintf(stream, "[%s]=UNDEF\n", d->key[i]);
  }
}

void ini_print_section(const dictionary* d, const char* section, int index, zqfile* stream) {
  // With a null section the name comes from the index, in slot order; a key matches when it equals
  // the name or continues with a TAB, so section a lists a and a\tx but not ab\tx.
  if (!section) section = ini_section_name(d, index);
  if (!d || !section || !stream) return;
  size_t len = strlen(section);
  for (int i = 0; i < d->size; i++) {
    const char* k = d->key[i];
    if (k && strncmp(k, section, len) == 0 && (k[len] == '\0' || k[len] == '\t')) print_entry(d, i, stream);
  }
}

void ini_print_entries(const dictionary* d, zqfile* stream) {
  if (!d || !stream) return;
  for (int i = 0; i < d->size; i++) {
    if (d->key[i]) print_entry(d, i, stream);
  }
}

void dictionary_print(const dictionary* d, zqfile* stream) {
  if (!d || !stream) return;
  if (d->n <= 0) {
    zqfile_fprintf(stream, "empty dictionary\n");
    return;
  }
  for (int i = 0; i < d->size; i++) {
    // %20s right-aligns each key in a 20-character column.
    if (d->key[i]) zqfile_fprintf(stream, "%20s\t[%s]\n", d->key[i], d->val[i] ? d->val[i] : "UNDEF");
  }
}
