// Memory streams against python's io.BytesIO.
#include "libpal/memory/mem_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

using namespace std::string_literals;
// The s suffix keeps the embedded NUL and the bytes after it, which a plain C-string literal would
// cut.
const std::string kData = "0123456789abcdefghijklmnopqrstuvwxyz\x00\xff tail"s;
// The chunks total 139, more than the 43 data bytes, so the read of 100 hits the end and the reads
// of 4 and 9 return 0.
const std::vector<size_t> kChunks = {0, 5, 1, 17, 3, 100, 4, 9};

// Builds a Python bytes literal from the unsigned values, so NUL and 0xff reach Python intact.
std::string py_bytes() {
  std::string s = "bytes([";
  for (unsigned char c : kData) s += std::to_string(c) + ",";
  return s + "])";
}

std::string py_chunks() {
  std::string s = "[";
  for (size_t n : kChunks) s += std::to_string(n) + ",";
  return s + "]";
}

// "count:hex" per read, as python's BytesIO gives them.
std::string reads_of(mem_rstream* s) {
  std::string out;
  for (size_t n : kChunks) {
    // The extra byte gives the zero-size chunk a buffer with a valid data().
    std::vector<char> buf(n + 1);
    const size_t got = mem_rstream_read(s, buf.data(), n);
    char hex[3];
    out += std::to_string(got) + ":";
    for (size_t i = 0; i < got; i++) {
      snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(buf[i]));
      out += hex;
    }
    out += "\n";
  }
  return out;
}

std::string python_reads() {
  return run_python("import io\nb=io.BytesIO(" + py_bytes() + ")\nfor n in " + py_chunks() +
                    ":\n  d=b.read(n)\n  print('%d:%s' % (len(d), d.hex()))\n");
}

TEST(MemStream, ReadStreamReadsLikeBytesIO) {
  const std::string want = python_reads();
  std::string copy = kData;
  mem_rstream* s = mem_rstream_new(copy.data(), copy.size());
  ASSERT_NE(s, nullptr);
  copy.assign(copy.size(), 'X');  // the stream keeps its own copy
  EXPECT_EQ(reads_of(s), want);
  mem_rstream_free(s);

  // Taking over a buffer: the stream starts again at 0 with those bytes.
  s = mem_rstream_new("old", 3);
  ASSERT_NE(s, nullptr);
  char c;
  EXPECT_EQ(mem_rstream_read(s, &c, 1), 1u);
  mem_buf mb{};
  ASSERT_EQ(mem_buf_append(&mb, kData.data(), kData.size()), 0);
  // take_buf moves mb's storage into the stream and empties mb, as the next two checks show.
  mem_rstream_take_buf(s, &mb);
  EXPECT_EQ(mb.data, nullptr);
  EXPECT_EQ(mb.len, 0u);
  EXPECT_EQ(reads_of(s), want);
  mem_rstream_free(s);
}

TEST(MemStream, WriteStreamCollectsLikeBytesIO) {
  // Python writes consecutive slices of the data in the chunk sizes; slices past the end are
  // empty.
  const std::string want = run_python("import io\nb=io.BytesIO()\nd=" + py_bytes() + "\np=0\nfor n in " +
                                      py_chunks() + ":\n  b.write(d[p:p+n]); p+=n\nprint(b.getvalue().hex())\n");
  mem_buf* s = mem_wstream_new();
  ASSERT_NE(s, nullptr);
  EXPECT_GE(s->capacity, 4096u);
  size_t pos = 0;
  for (size_t n : kChunks) {
    // take is clipped so that writes never read past kData; once the data runs out, the remaining
    // chunks write 0 bytes.
    const size_t take = std::min(n, kData.size() - pos);
    EXPECT_EQ(mem_wstream_write(s, kData.data() + pos, take), static_cast<long>(take));
    pos += take;
  }
  size_t len = 0;
  // The stream hands over its buffer, which the caller frees with os_free, and its len returns to
  // 0.
  uint8_t* out = mem_wstream_take(s, &len);
  ASSERT_NE(out, nullptr);
  std::string hex;
  char h[3];
  for (size_t i = 0; i < len; i++) {
    snprintf(h, sizeof h, "%02x", out[i]);
    hex += h;
  }
  EXPECT_EQ(hex + "\n", want);
  os_free(out);
  EXPECT_EQ(s->len, 0u);
  // Nothing written: nothing handed over.
  EXPECT_EQ(mem_wstream_take(s, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(mem_wstream_write(s, "abc", 3), 3);
  // clear empties the stream too, so the next take again returns null.
  mem_wstream_clear(s);
  EXPECT_EQ(mem_wstream_take(s, &len), nullptr);
  EXPECT_EQ(mem_wstream_write(s, "abc", 3), 3);
  mem_wstream_free(s);
}

}  // namespace
