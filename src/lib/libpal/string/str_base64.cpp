// Base64 encoding and decoding.
#include "libpal/string/str_base64.h"

#include <cstdint>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {

// Index 0 is the standard alphabet and index 1 the URL-safe one. They differ only in the 62nd and
// 63rd characters.
const char* const kAlphabets[2] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};
const char kPad[2] = {'=', ','};

// This accepts both alphabets' characters for 62 and 63, which lets one decoder read either
// encoding. The padding characters give -1, but the decode loops stop before reaching them.
int decode_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Four characters for up to three bytes.
void encode_group(const unsigned char* b, size_t n, const char* abc, char pad, char* out) {
  // n is the count of bytes remaining and may exceed 3. For example, "Ma" with n=2 gives
  // v=0x4D6100. Its 6-bit groups are 19, 22 and 4, so the output is "TWE=".
  const uint32_t v = static_cast<uint32_t>(b[0]) << 16 | (n > 1 ? b[1] << 8 : 0) | (n > 2 ? b[2] : 0);
  out[0] = abc[v >> 18 & 63];
  out[1] = abc[v >> 12 & 63];
  out[2] = n > 1 ? abc[v >> 6 & 63] : pad;
  out[3] = n > 2 ? abc[v & 63] : pad;
}

char* encode_dup(const void* data, size_t n, int alphabet) {
  // Inputs this large are refused, which keeps the encoded length within what the int result and
  // the size check can express.
  if (n >= UINT32_MAX / 4) return nullptr;
  char* out = static_cast<char*>(os_zalloc(PL_BASE64_ENCODE_LEN(n)));
  if (out && str_base64_encode_imp(data, n, out, PL_BASE64_ENCODE_LEN(n), alphabet) < 0) {
    os_free(out);
    return nullptr;
  }
  return out;
}

}  // namespace

int str_base64_encode_imp(const void* ib, size_t in, char* ob, size_t on, int alphabet) {
  // clang-format off
  CHK_ASSERT(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
  // clang-format on
  const auto* b = static_cast<const unsigned char*>(ib);
  // Any nonzero alphabet value selects the URL-safe alphabet.
  const int a = alphabet ? 1 : 0;
  size_t o = 0;
  // Each pass consumes three bytes, and only the last group may be padded. Four input bytes
  // therefore give o=8.
  for (size_t i = 0; i < in; i += 3, o += 4) encode_group(b + i, in - i, kAlphabets[a], kPad[a], ob + o);
  // The terminator lands at index o, which lies inside the PL_BASE64_ENCODE_LEN(in) bytes checked
  // above. An input of 0 bytes gives "" and a result of 0.
  ob[o] = 0;
  return static_cast<int>(o);
}

int str_base64_encode(const void* data, size_t n, char* out, size_t size) {
  return str_base64_encode_imp(data, n, out, size, STR_BASE64_STD);
}

int str_base64_encode_url(const void* data, size_t n, char* out, size_t size) {
  return str_base64_encode_imp(data, n, out, size, STR_BASE64_URL);
}

char* str_base64_encode_dup(const void* data, size_t n) { return encode_dup(data, n, STR_BASE64_STD); }
char* str_base64_encode_url_dup(const void* data, size_t n) { return encode_dup(data, n, STR_BASE64_URL); }

char* str_base64_encode_buf_imp(const char* text, char* out, size_t size, int alphabet) {
  if (size) out[0] = 0;
  // strlen+1 bytes are encoded, so "ab" becomes 3 bytes and 4 characters with no padding.
  const size_t n = text ? strlen(text) + 1 : 0;
  if (!text || str_base64_encode_imp(text, n, out, size, alphabet) < 0) {
    // Only the length is logged, because the text may be a credential.
    LOG_ERR("str_base64_encode len=%u failed\n", static_cast<unsigned>(n));
    if (size) out[0] = 0;
  }
  return out;
}

char* str_base64_encode_buf(const char* text, char* out, size_t size) {
  return str_base64_encode_buf_imp(text, out, size, STR_BASE64_STD);
}

char* str_base64_encode_url_buf(const char* text, char* out, size_t size) {
  return str_base64_encode_buf_imp(text, out, size, STR_BASE64_URL);
}

// Built group by group; the overflow report names sizes only, since the
// text is a credential.
int str_base64_encode_str(const char* text, char* out, size_t size) {
  // out must hold at least one byte. The groups are appended onto this empty text.
  out[0] = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0, n = strlen(text); i < n; i += 3) {
    // The group is zero-initialised, so its four characters are terminated before they are
    // appended.
    char group[5] = {};
    encode_group(b + i, n - i, kAlphabets[0], kPad[0], group);
    if (str_safecat_secret(out, size, group) != 0) return STR_SAFE_OVERFLOW;
  }
  return 0;
}

int str_base64_decode(const char* ib, void* ob, size_t size) {
  // clang-format off
  CHK_ASSERT(ib && ob, -1);
  // clang-format on
  auto* out = static_cast<unsigned char*>(ob);
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  // Decoding stops at either alphabet's padding character, and anything after it is ignored.
  for (const char* p = ib; *p && *p != ',' && *p != '='; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const int v = decode_value(c);
    if (v < 0) {
      LOG_ERR("invalid chr=0x%x [%c]\n", c, c >= 32 && c < 127 ? c : '?');
      pl_dump_stack();
      return -1;
    }
    // acc keeps at most 24 bits. Once 8 or more bits are pending, the top 8 pending bits are
    // emitted. For "TWE", after 'W' the pending 12 bits shifted right by 4 give 77 ('M'). After
    // 'E' the low byte of acc>>2 is 0x61 ('a'), and the last 2 bits are dropped.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // When out is full this returns -1, with only part of the data written.
      if (o >= size) return -1;
      out[o++] = static_cast<unsigned char>(acc >> bits);
    }
  }
  return static_cast<int>(o);
}

int str_base64_is_valid(const char* text) {
  if (!text) return 0;
  // This runs the same loop as the decoder but logs nothing.
  for (const char* p = text; *p && *p != ',' && *p != '='; ++p)
    if (decode_value(static_cast<unsigned char>(*p)) < 0) return 0;
  return 1;
}

void* str_base64_decode_alloc(const char* ib, size_t* on) {
  // clang-format off
  OS_ASSERT(ib!=NULL);
  OS_ASSERT(on!=NULL);
  // clang-format on
  const size_t len = strlen(ib);
  // len bytes are always enough, because every 4 characters decode to at most 3 bytes. At least
  // one byte is allocated so an empty text still gets a block, and *on becomes 0 for it.
  void* out = os_malloc(len ? len : 1);
  if (!out) return nullptr;
  const int n = str_base64_decode(ib, out, len);
  if (n < 0) {
    os_free(out);
    return nullptr;
  }
  *on = static_cast<size_t>(n);
  return out;
}

char* str_base64_decode_buf(const char* text, char* out, size_t size) {
  if (size) out[0] = 0;
  if (!text || str_base64_decode(text, out, size) < 0) {
    // Only the text's length is logged, never its content.
    LOG_ERR("str_base64_decode len=%u failed\n", text ? static_cast<unsigned>(strlen(text)) : 0u);
    if (size) out[0] = 0;
  }
  return out;
}
