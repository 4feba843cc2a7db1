// The zqsd client's reply decoders over hostile bytes: the info text's key
// lines, directory listing lines in both forms, status records from reply
// entries, and the control call outputs (eleven values, a hex number). Nothing is read outside the input, every text stays
// terminated within its field, and a decoded line holds only what the line
// said. The first byte picks the decoder.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libzqsd/sd_priv.h"

namespace {

void info(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL as the client's copy does
  for (const char* key : {"ver", "plat", "arch", "bit", "order", "is_root", "log_file"}) {
    char out[32];
    const int r = sd_info_get(text.c_str(), key, out, sizeof out);
    FUZZ_CHECK(strlen(out) < sizeof out, "info value not terminated");
    if (r != 0) FUZZ_CHECK(out[0] == '\0', "a missing key left text behind");
  }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The name field of a listing line: after its 8 (or 17) numbers, up to the
// next tab; the decoder stops at a NUL as a C string would.
std::string name_field(const std::string& line, bool long_form) {
  size_t p = 0;
  for (int i = 0; i < (long_form ? 17 : 8); ++i) p = line.find('\t', p) + 1;
  std::string f = line.substr(p, line.find('\t', p) - p);
  return f.substr(0, f.find('\0'));
}

// The decoded name says only what the line said: its bytes in their order,
// control characters (which would act on a terminal) left out, cut only at
// the field's size. Bytes above 0x7f are the server's text and may be
// dropped as well (C1 controls).
void check_name(const std::string& field, const char* text, size_t cap) {
  size_t i = 0;
  for (const char* t = text; *t; ++t) {
    FUZZ_CHECK(!is_control(static_cast<unsigned char>(*t)), "a control character in text 1");
    while (i < field.size() && field[i] != *t) {
      FUZZ_CHECK(is_control(static_cast<unsigned char>(field[i])) || static_cast<unsigned char>(field[i]) > 0x7f,
                 "text 1 left out a printable character of the line");
      ++i;
    }
    FUZZ_CHECK(i < field.size(), "text 1 not from the line");
    ++i;
  }
  // What is left unsaid: control characters, or the rest of a name cut at the field's size.
  if (strlen(text) + 1 < cap) {
    for (; i < field.size(); ++i)
      FUZZ_CHECK(is_control(static_cast<unsigned char>(field[i])) || static_cast<unsigned char>(field[i]) > 0x7f,
                 "text 1 ends before the line's name does");
  }
}

void dirent(const uint8_t* data, size_t size, bool long_form) {
  // The listing buffer is not terminated: a copy at exactly the size.
  std::string line(reinterpret_cast<const char*>(data), size);
  char* heap = new char[size ? size : 1];
  if (size) memcpy(heap, line.data(), size);
  zqsd_dirent ent{};
  if (sd_dirent_decode(heap, size, long_form, &ent) == 0) {
    FUZZ_CHECK(strlen(ent.text1) < sizeof ent.text1 && strlen(ent.text2) < sizeof ent.text2, "texts unterminated");
    check_name(name_field(line, long_form), ent.text1, sizeof ent.text1);
    if (!long_form) FUZZ_CHECK(ent.st.st_ino == 0 && ent.st.time_write_ns == 0, "short form filled long fields");
  }
  delete[] heap;
}

void status(const uint8_t* data, size_t size) {
  blob_attr* tb[19] = {};
  for (int count : {SD_STAT_SHORT, SD_STAT_LONG}) {
    if (cli_blobmsg_parse(sd_stat_policy, count, tb, data, static_cast<int64_t>(size)) != 0) continue;
    if (blobmsg_get_u32(tb[0]) != 0) continue;
    zqsd_stat rec{};
    sd_stat_from_slots(tb, count == SD_STAT_LONG, &rec);
  }
}

// The control call outputs; the text is not terminated.
void ctl_outputs(const uint8_t* data, size_t size) {
  std::vector<char> heap(data, data + size);
  uint64_t vals[12] = {};
  vals[11] = 0x5a5a;
  if (sd_values_decode(heap.data(), size, vals, 11) == 0) {
    const std::string text(heap.begin(), heap.end());
    FUZZ_CHECK(std::count(text.begin(), text.end(), '\t') == 10, "eleven values without ten tabs");
  }
  FUZZ_CHECK(vals[11] == 0x5a5a, "a value written past the count");
  uint32_t h = 0;
  if (sd_hex32_decode(heap.data(), size, &h) == 0) FUZZ_CHECK(size > 0, "a number out of nothing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 6) {
    case 0:
      info(data + 1, size - 1);
      break;
    case 1:
      dirent(data + 1, size - 1, false);
      break;
    case 2:
      dirent(data + 1, size - 1, true);
      break;
    case 3:
      status(data + 1, size - 1);
      break;
    default:
      ctl_outputs(data + 1, size - 1);
      break;
  }
  return 0;
}
