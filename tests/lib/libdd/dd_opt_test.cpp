/*
 * Tests how dd-style key=value words are read into a dd_opt record: defaults, sizes with unit
 * suffixes, comma flag lists, checked number parsing with its ranges, the refusal messages on
 * standard error, how secret-bearing words are shown and scrubbed, and how mode words reset the
 * block counts. The opts wrapper pairs dd_opt_init with dd_opt_free and feeds words in order
 * through dd_opt_set_arg, so later words can override earlier ones. Most refusals return -1 and
 * leave the record as it was. An unknown word inside a flag list instead ends the process with
 * status 1, so that case runs as a death test.
 */
#include "libdd/dd_opt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "libpal/memory/mem_diff.h"
#include "support/test_util.h"

namespace {

struct opts {
  dd_opt o;
  opts() { dd_opt_init(&o); }
  ~opts() { dd_opt_free(&o); }
  // Applies the words in order and stops at the first one refused, so any words after it are never
  // applied.
  int set(std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (dd_opt_set_arg(&o, w) != 0) return -1;
    }
    return 0;
  }
};

TEST(DdOpt, Defaults) {
  opts t;
  EXPECT_EQ(t.o.mode, DD_MODE_COPY);
  // Both image flags are on by default. The "file" word of iflag or oflag is what clears them.
  EXPECT_EQ(t.o.flags, DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE);
  // Default block size is 2 MiB for both input and output.
  EXPECT_EQ(t.o.ibs, 2097152);
  EXPECT_EQ(t.o.obs, 2097152);
  EXPECT_EQ(t.o.retry_mode, 1);
  EXPECT_EQ(t.o.retry_delay_seconds, 5);
  EXPECT_EQ(t.o.retry_timeout_minutes, 1);
  EXPECT_EQ(t.o.disable_os_hibernate, 1);
  EXPECT_EQ(t.o.if_name, nullptr);
  EXPECT_EQ(t.o.count, 0);
}

TEST(DdOpt, SizesAndNames) {
  opts t;
  // The order matters here: bs=1M sets both sizes, then ibs=4k replaces only the input size. count
  // also sets DD_FLAG_COUNT.
  ASSERT_EQ(t.set({"bs=1M", "ibs=4k", "mbs=64k", "count=3", "seek=1G", "skip=10", "if=a", "of=b", "proxy=p",
                   "proxy_url=http://x"}),
            0);
  EXPECT_EQ(t.o.ibs, 4096);
  EXPECT_EQ(t.o.obs, 1048576);
  EXPECT_EQ(t.o.mbs, 65536);
  EXPECT_EQ(t.o.count, 3);
  EXPECT_NE(t.o.flags & DD_FLAG_COUNT, 0u);
  EXPECT_EQ(t.o.seek, 1073741824);
  EXPECT_EQ(t.o.skip, 10);
  EXPECT_STREQ(t.o.if_name, "a");
  EXPECT_STREQ(t.o.of_name, "b");
  EXPECT_STREQ(t.o.proxy, "p");
  EXPECT_STREQ(t.o.proxy_url, "http://x");
  // 64-bit sizes keep every bit; a block size beyond 31 bits is refused,
  // never cut to its low bits.
  ASSERT_EQ(t.set({"skip=8G"}), 0);
  // 8G is 8589934592, so a 64-bit field must keep the bits above 32. bs=4G exceeds INT32_MAX and
  // is refused, leaving ibs at the earlier 4096.
  EXPECT_EQ(t.o.skip, 8589934592LL);
  stderr_capture cap;
  EXPECT_EQ(t.set({"bs=4G"}), -1);
  EXPECT_EQ(t.o.ibs, 4096);
  EXPECT_NE(cap.text().find("error: invalid number [4G] for [bs]: out of range [0, 2147483647]"), std::string::npos);
}

TEST(DdOpt, OffsetSetsBothInBytes) {
  opts t;
  // offset= sets seek and skip together and marks both as counted in bytes rather than blocks.
  ASSERT_EQ(t.set({"offset=10"}), 0);
  EXPECT_EQ(t.o.seek, 10);
  EXPECT_EQ(t.o.skip, 10);
  EXPECT_EQ(t.o.flags & (DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES), DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES);
}

TEST(DdOpt, CommaLists) {
  struct {
    const char* word;
    uint32_t flags;
  } cases[] = {
      {"conv=notrunc,sync,noerror,fsync,swab", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_CONV_NOTRUNC | DD_CONV_SYNC | DD_CONV_NOERROR | DD_CONV_FSYNC | DD_CONV_SWAB},
      {"conv=resume,bad_read,off_blocks,cal_one_task,cal_force_local", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_CONV_RESUME | DD_CONV_BAD_READ | DD_CONV_OFF_BLOCKS | DD_CONV_CAL_ONE_TASK | DD_CONV_CAL_FORCE_LOCAL},
      {"iflag=skip_bytes,direct,vss", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_IFLAG_SKIP_BYTES | DD_IFLAG_DIRECT | DD_IFLAG_VSS},
      {"iflag=file,direct", DD_FLAG_OUTPUT_IMAGE | DD_IFLAG_DIRECT},
      {"oflag=seek_bytes,direct", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_OFLAG_SEEK_BYTES | DD_OFLAG_DIRECT},
      {"oflag=file", DD_FLAG_INPUT_IMAGE},
      {"status=none,noxfer,md5,sha1", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_STATUS_NONE | DD_STATUS_NOXFER | DD_STATUS_MD5 | DD_STATUS_SHA1},
  };
  // Each case starts from a fresh record, so the expected flags include the default image bits
  // unless a "file" word clears one of them.
  for (const auto& c : cases) {
    opts t;
    ASSERT_EQ(t.set({c.word}), 0) << c.word;
    EXPECT_EQ(t.o.flags, c.flags) << c.word;
  }
}

TEST(DdOpt, ListLeavesItsTextUnchanged) {
  const char* words[] = {"a", "b", nullptr};
  char text[] = "b,a";
  // With "a" at index 0 and "b" at index 1, the list "b,a" gives 2 | 1 = 3. The text must be
  // parsed without being written into.
  EXPECT_EQ(parse_comma_flags(text, words, "x"), 3u);
  EXPECT_STREQ(text, "b,a");
}

// An unknown word in a flag list ends the process with exit status 1 instead of returning -1.
TEST(DdOptDeathTest, UnknownListWordEndsWithStatus1) {
  EXPECT_EXIT(
      {
        opts t;
        t.set({"iflag=bogus"});
      },
      testing::ExitedWithCode(1), "error: invalid arg \\[bogus\\] in \\[iflag\\]");
}

TEST(DdOpt, IntegerKeys) {
  opts t;
  ASSERT_EQ(t.set({"retry_open=3", "bad_skip_sectors=16", "bad_retry_count=2", "retry_delay_seconds=7",
                   "disable_os_hibernate=0", "disable_pack_transport=1", "bad_fill_str=BAD"}),
            0);
  EXPECT_EQ(t.o.retry_open, 3);
  // retry_open sets retry mode 2. A later retry_timeout_minutes sets it back to 1, so the last of
  // the two words decides the mode.
  EXPECT_EQ(t.o.retry_mode, 2);
  EXPECT_EQ(t.o.bad_skip_sectors, 16);
  EXPECT_EQ(t.o.bad_retry_count, 2);
  EXPECT_EQ(t.o.retry_delay_seconds, 7);
  EXPECT_EQ(t.o.disable_os_hibernate, 0);
  EXPECT_EQ(t.o.disable_pack_transport, 1);
  EXPECT_STREQ(t.o.bad_fill_str, "BAD");
  ASSERT_EQ(t.set({"retry_timeout_minutes=9"}), 0);
  EXPECT_EQ(t.o.retry_mode, 1);
  EXPECT_EQ(t.o.retry_timeout_minutes, 9);
  // bs_count=0 stands for one block a step; otherwise both keep to the
  // ranges the usage text states, and a refused value changes nothing.
  ASSERT_EQ(t.set({"bs_count=0", "diff_max_count=1"}), 0);
  // bs_count=0 is stored as 1. The accepted ranges checked here are bs_count 0 to 4096 and
  // diff_max_count 1 to 8192.
  EXPECT_EQ(t.o.bs_count, 1);
  EXPECT_EQ(t.o.diff_max_count, 1);
  ASSERT_EQ(t.set({"bs_count=4096", "diff_max_count=8192"}), 0);
  EXPECT_EQ(t.o.bs_count, 4096);
  EXPECT_EQ(t.o.diff_max_count, 8192);
  for (const char* word : {"bs_count=-5", "bs_count=4097", "diff_max_count=-3", "diff_max_count=0",
                           "diff_max_count=8193"})
    EXPECT_EQ(t.set({word}), -1) << word;
  // After the refused words, both values still hold what the last accepted word set.
  EXPECT_EQ(t.o.bs_count, 4096);
  EXPECT_EQ(t.o.diff_max_count, 8192);
  // Over 32 characters the pattern is refused, not cut or emptied.
  EXPECT_EQ(t.set({"bad_fill_str=123456789012345678901234567890123"}), -1);
  EXPECT_STREQ(t.o.bad_fill_str, "BAD");
  ASSERT_EQ(t.set({"bad_fill_str=12345678901234567890123456789012"}), 0);
  EXPECT_STREQ(t.o.bad_fill_str, "12345678901234567890123456789012");
}

TEST(DdOpt, CheckedNumbers) {
  struct {
    const char* text;
    int64_t max;
    int rc;
    int64_t value;
  } sizes[] = {
      {"0", INT64_MAX, 0, 0},
      {"512", INT64_MAX, 0, 512},
      {"2b", INT64_MAX, 0, 1024},
      {"4k", INT64_MAX, 0, 4096},
      {"1kB", INT64_MAX, 0, 1000},
      {"1mb", INT64_MAX, 0, 1000000},
      {"2kw", INT64_MAX, 0, 4096},  // units chain
      {"1P", INT64_MAX, 0, 1LL << 50},
      {"9223372036854775807", INT64_MAX, 0, INT64_MAX},
      {"2147483647", INT32_MAX, 0, INT32_MAX},
      {"9223372036854775808", INT64_MAX, DD_NUM_RANGE, 0},
      {"99999999999999999999", INT64_MAX, DD_NUM_RANGE, 0},
      {"8192P", INT64_MAX, DD_NUM_RANGE, 0},
      {"2G", INT32_MAX, DD_NUM_RANGE, 0},
      {"4G", INT32_MAX, DD_NUM_RANGE, 0},
      {"", INT64_MAX, DD_NUM_INVALID, 0},
      {"abc", INT64_MAX, DD_NUM_INVALID, 0},
      {"-1", INT64_MAX, DD_NUM_INVALID, 0},
      {"+1", INT64_MAX, DD_NUM_INVALID, 0},
      {" 1", INT64_MAX, DD_NUM_INVALID, 0},
      {"1 ", INT64_MAX, DD_NUM_INVALID, 0},
      {"1.5", INT64_MAX, DD_NUM_INVALID, 0},
      {"1.5k", INT64_MAX, DD_NUM_INVALID, 0},
      {"1e3", INT64_MAX, DD_NUM_INVALID, 0},
      {"0x10", INT64_MAX, DD_NUM_INVALID, 0},
      {"1O", INT64_MAX, DD_NUM_INVALID, 0},
      {"1kib", INT64_MAX, DD_NUM_INVALID, 0},
      {"1x", INT64_MAX, DD_NUM_INVALID, 0},
      {"k", INT64_MAX, DD_NUM_INVALID, 0},
  };
  for (const auto& c : sizes) {
    int64_t v = -7;
    EXPECT_EQ(dd_opt_parse_size(c.text, c.max, &v), c.rc) << c.text;
    // On failure the output must stay at its -7 sentinel, so nothing is written unless the whole
    // text parses.
    EXPECT_EQ(v, c.rc == 0 ? c.value : -7) << c.text;
  }
  // Unlike sizes, the integer parser accepts a leading '+' or '-' and checks min and max
  // inclusively. A value past int64 is a range error, while a suffix, a decimal point or a doubled
  // sign makes the text invalid.
  struct {
    const char* text;
    int64_t min, max;
    int rc;
    int64_t value;
  } ints[] = {
      {"0", 0, 10, 0, 0},
      {"+7", 0, 10, 0, 7},
      {"-3", -5, 10, 0, -3},
      {"-2147483648", INT32_MIN, INT32_MAX, 0, INT32_MIN},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, 0, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, DD_NUM_RANGE, 0},
      {"2147483648", INT32_MIN, INT32_MAX, DD_NUM_RANGE, 0},
      {"-1", 0, 10, DD_NUM_RANGE, 0},
      {"11", 0, 10, DD_NUM_RANGE, 0},
      {"", 0, 10, DD_NUM_INVALID, 0},
      {"-", 0, 10, DD_NUM_INVALID, 0},
      {"1k", 0, 10000, DD_NUM_INVALID, 0},
      {"1.0", 0, 10, DD_NUM_INVALID, 0},
      {"--1", -5, 10, DD_NUM_INVALID, 0},
      {" 1", 0, 10, DD_NUM_INVALID, 0},
  };
  for (const auto& c : ints) {
    int64_t v = -7;
    EXPECT_EQ(dd_opt_parse_int(c.text, c.min, c.max, &v), c.rc) << c.text;
    EXPECT_EQ(v, c.rc == 0 ? c.value : -7) << c.text;
  }
}

// A value that means nothing is refused with its word named; the record
// keeps what it held.
TEST(DdOpt, UnusableNumbersAreRefusedNamingTheWord) {
  struct {
    const char* word;
    const char* line;
  } cases[] = {
      {"count=abc", "error: invalid number [abc] for [count]"},
      {"count=-1", "error: invalid number [-1] for [count]"},
      {"count=1.5", "error: invalid number [1.5] for [count]"},
      {"count=", "error: invalid number [] for [count]"},
      {"skip=99999999999999999999", "error: invalid number [99999999999999999999] for [skip]: out of range"},
      {"seek=1O", "error: invalid number [1O] for [seek]"},
      {"offset=-5", "error: invalid number [-5] for [offset]"},
      {"bs=abc", "error: invalid number [abc] for [bs]"},
      {"bs=3G", "error: invalid number [3G] for [bs]: out of range [0, 2147483647]"},
      {"ibs=2147483648", "for [ibs]: out of range"},
      {"obs=1.5k", "error: invalid number [1.5k] for [obs]"},
      {"mbs=64kkk", "error: invalid number [64kkk] for [mbs]"},
      {"bs_count=x", "error: invalid number [x] for [bs_count]"},
      {"bs_count=4294967296", "for [bs_count]: out of range"},
      {"diff_max_count=8k", "error: invalid number [8k] for [diff_max_count]"},
      {"retry_open=-1", "error: invalid number [-1] for [retry_open]: out of range [0, 2147483647]"},
      {"retry_timeout_minutes=1m", "for [retry_timeout_minutes]"},
      {"retry_delay_seconds=five", "for [retry_delay_seconds]"},
      {"bad_skip_sectors=-8", "for [bad_skip_sectors]: out of range"},
      {"bad_retry_count=1e2", "for [bad_retry_count]"},
      {"disable_os_hibernate=256", "error: invalid number [256] for [disable_os_hibernate]: out of range [0, 255]"},
      {"disable_pack_transport=yes", "for [disable_pack_transport]"},
      {"cool_down=1-x", "error: invalid number [1-x] for [cool_down]"},
      {"cool_down=-1-1", "error: invalid number [-1-1] for [cool_down]"},
      {"clear_mode=101", "error: invalid number [101] for [clear_mode]: out of range [00, 100 (hexadecimal)]"},
      {"level=loud", "error: invalid level [loud]"},
      {"cool_down=5", "error: invalid arg [5] in [cool_down]: minutes of work and minutes of rest"},
      {"hash_mode=", "error: invalid arg [] in [hash_mode]: no algorithm named"},
      {"hash_mode=,,", "error: invalid arg [,,] in [hash_mode]: no algorithm named"},
      {"diff_mode=xyz", "error: invalid arg [xyz] in [diff_mode]: one of byte, bs, bin"},
  };
  for (const auto& c : cases) {
    opts t;
    dd_opt before;
    // Takes a byte-for-byte snapshot of the record, so any field a refused word writes, pointers
    // included, shows up in the memcmp below.
    memcpy(&before, &t.o, sizeof before);
    stderr_capture cap;
    EXPECT_EQ(t.set({c.word}), -1) << c.word;
    const std::string err = cap.text();
    EXPECT_NE(err.find(c.line), std::string::npos) << c.word << ": " << err;
    EXPECT_EQ(memcmp(&before, &t.o, sizeof before), 0) << c.word;
  }
}

TEST(DdOpt, HashListWithAnUnknownNameIsRefusedNamingIt) {
  // Algorithm names are case-sensitive: "MD5" is unknown where "md5" is accepted. The refused name
  // is the one quoted, and the mode stays copy.
  for (const char* word : {"hash_mode=md5,sha265", "hash_mode=sha265,md5", "hash_mode=md5,,MD5"}) {
    opts t;
    stderr_capture cap;
    EXPECT_EQ(t.set({word}), -1) << word;
    const std::string bad = strstr(word, "265") ? "sha265" : "MD5";
    EXPECT_NE(cap.text().find("error: invalid arg [" + bad + "] in [hash_mode]"), std::string::npos) << word;
    EXPECT_EQ(t.o.mode, DD_MODE_COPY) << word;
  }
  opts ok;
  // Empty entries and a trailing comma are skipped.
  ASSERT_EQ(ok.set({"hash_mode=md5,,sha256,"}), 0);
  EXPECT_EQ(ok.o.hash_flags, 0x11);
}

// Only the part before '=' is named. A value that might be a key is never echoed, and standard
// error holds exactly this one line.
TEST(DdOpt, UnknownWordIsNamedWithoutItsValue) {
  struct {
    const char* word;
    const char* line;
  } cases[] = {{"noequals", "error: unrecognized operand [noequals]\n"},
               {"kee=00112233", "error: unrecognized operand [kee]\n"},
               {"BS=1M", "error: unrecognized operand [BS]\n"}};
  for (const auto& c : cases) {
    opts t;
    stderr_capture cap;
    EXPECT_EQ(t.set({c.word}), -1);
    EXPECT_EQ(cap.text(), c.line);
  }
}

// Every word as the messages and the logged command line show it, and what
// is left of it in the process's arguments once it is read.
TEST(DdOpt, WordsShownAndScrubbed) {
  // dd_opt_word_shown gives the form used in messages and logs. It drops the value of key and of
  // unknown keys, drops a URL's password, and turns query values (and here the names too) into
  // '_'. dd_opt_word_scrub overwrites the same characters with '*' in place, so the argument keeps
  // its length. Words without a value are left as they are.
  const std::string hex(64, 'e');
  const struct {
    std::string word, shown, left;
  } cases[] = {
      {"bs=4k", "bs=4k", "bs=4k"},
      {"key=" + hex, "key", "key=" + std::string(64, '*')},
      {"kee=Hunter2", "kee", "kee=*******"},
      {"noequals", "noequals", "noequals"},
      {"--", "--", "--"},
      {"of=enc.img?alg=aes&key=K&Hunter2Pass", "of=enc.img?alg=_&key=_&_", "of=enc.img?alg=***&key=*&***********"},
      {"if=http://u:S3cret@h/x?cookie=c%3D1&vol_idx=1", "if=http://u@h/x?cookie=_&vol_idx=1",
       "if=http://u:******@h/x?cookie=*****&vol_idx=1"},
      {"proxy_url=socks5://pu:PxPw@p:1080", "proxy_url=socks5://pu@p:1080/", "proxy_url=socks5://pu:****@p:1080"},
      {"proxy=office", "proxy=office", "proxy=office"},
      // A name typed without its "if=" keeps its secrets.
      {"enc.img?key=K", "enc.img?key", "enc.img?key=*"},
      {"zqp://u:pw@h/x?a=1", "zqp://u@h/x?_", "zqp://u:**@h/x?*=*"},
      // ... also where its password holds the '=' the word is split at.
      {"http://u:S3c=ret@h/x", "http://u@h/x", "http://u:" + std::string(11, '*')},
      {"zqp://u:pa=s%40s@h/x?a=1", "zqp://u@h/x?a", "zqp://u:" + std::string(16, '*')},
  };
  // In the two cases where the password holds '=', the scrub stars everything after "u:". For
  // example "S3c=ret@h/x" is 11 characters, so 11 stars.
  for (const auto& c : cases) {
    EXPECT_EQ(dd_opt_word_shown(c.word.c_str()), c.shown) << c.word;
    std::string left = c.word;
    dd_opt_word_scrub(left.data());
    EXPECT_EQ(left, c.left);
  }
}

// The record keeps what it read when the argument is overwritten.
TEST(DdOpt, RecordKeepsItsCopiesOfScrubbedWords) {
  std::string in = "if=zqp://u:pw@h/x?key=K1&alg=aes", pu = "proxy_url=http://a:b@p:1";
  opts t;
  // Scrubbing the source strings afterwards leaves if_name and proxy_url intact, which shows the
  // record holds its own copies.
  ASSERT_EQ(dd_opt_set_arg(&t.o, in.c_str()), 0);
  ASSERT_EQ(dd_opt_set_arg(&t.o, pu.c_str()), 0);
  dd_opt_word_scrub(in.data());
  dd_opt_word_scrub(pu.data());
  EXPECT_EQ(in, "if=zqp://u:**@h/x?key=**&alg=***");
  EXPECT_STREQ(t.o.if_name, "zqp://u:pw@h/x?key=K1&alg=aes");
  EXPECT_STREQ(t.o.proxy_url, "http://a:b@p:1");
}

TEST(DdOpt, CoolDown) {
  opts t;
  // The value is work-rest in minutes, stored in milliseconds: 5 minutes is 300000 and 1 minute is
  // 60000. An underscore also separates the two, and 50000 minutes × 60000 is 3000000000, which
  // needs 64 bits.
  ASSERT_EQ(t.set({"cool_down=5-1"}), 0);
  EXPECT_EQ(t.o.cool_work_ms, 300000);
  EXPECT_EQ(t.o.cool_rest_ms, 60000);
  ASSERT_EQ(t.set({"cool_down=50000_40000"}), 0);  // beyond 32-bit products
  EXPECT_EQ(t.o.cool_work_ms, 3000000000LL);
  EXPECT_EQ(t.o.cool_rest_ms, 2400000000LL);
  // Refused: a single number, a count past int64, and 200000000000000000 minutes, whose
  // millisecond product would overflow int64.
  for (const char* bad :
       {"cool_down=5", "cool_down=99999999999999999999-1", "cool_down=1-200000000000000000"}) {
    EXPECT_EQ(t.set({bad}), -1) << bad;
  }
}

TEST(DdOpt, ClearMode) {
  struct {
    const char* word;
    int rc;
    int32_t chr;
  } cases[] = {{"clear_mode=100", 0, 256}, {"clear_mode=ff", 0, 255}, {"clear_mode=00", 0, 0},
               {"clear_mode=zz", -1, 0},   {"clear_mode=", -1, 0},    {"clear_mode=0x10", -1, 0}};
  for (const auto& c : cases) {
    opts t;
    EXPECT_EQ(t.set({c.word}), c.rc) << c.word;
    EXPECT_EQ(t.o.clear_chr, c.chr) << c.word;
    EXPECT_EQ(t.o.mode, c.rc == 0 ? DD_MODE_CLEAR : DD_MODE_COPY) << c.word;
  }
}

TEST(DdOpt, ModesOverwriteEarlierWords) {
  // A mode word resets bs_count, so hash_mode after bs_count=8 leaves 32. bs_count after hash_mode
  // keeps 8, so the later word wins either way.
  opts a;
  ASSERT_EQ(a.set({"bs_count=8", "hash_mode=md5"}), 0);
  EXPECT_EQ(a.o.bs_count, 32);
  EXPECT_EQ(a.o.mode, DD_MODE_HASH);
  EXPECT_NE(a.o.hash_flags, 0);
  opts b;
  ASSERT_EQ(b.set({"hash_mode=md5", "bs_count=8"}), 0);
  EXPECT_EQ(b.o.bs_count, 8);
  opts c;
  ASSERT_EQ(c.set({"bcount_mode=u8"}), 0);
  EXPECT_EQ(c.o.mode, DD_MODE_BCOUNT);
  EXPECT_EQ(c.o.bs_count, 32);
  opts d;
  // sync_mode sets 1024 blocks of 64 KiB.
  ASSERT_EQ(d.set({"sync_mode=auto"}), 0);
  EXPECT_EQ(d.o.mode, DD_MODE_SYNC);
  EXPECT_EQ(d.o.bs_count, 1024);
  EXPECT_EQ(d.o.mbs, 65536);
  opts e;
  EXPECT_EQ(e.set({"hash_mode=md7"}), -1);
}

TEST(DdOpt, DiffModes) {
  struct {
    const char* word;
    int32_t mode, unit;
  } cases[] = {{"diff_mode=byte", DD_MODE_DIFF, MDIFF_BYTE_MODE},
               {"diff_mode=bs", DD_MODE_DIFF, MDIFF_BS_MODE},
               {"diff_mode=bin", DD_MODE_DIFF_BIN, MDIFF_BYTE_MODE}};
  for (const auto& c : cases) {
    opts t;
    // diff_mode given after hash_mode clears hash_flags and sets its own defaults: 8 differences
    // shown, 1024 blocks of 64 KiB. "bin" picks the binary diff mode with byte units.
    ASSERT_EQ(t.set({"hash_mode=md5", c.word}), 0);
    EXPECT_EQ(t.o.mode, c.mode);
    EXPECT_EQ(t.o.diff_unit, c.unit);
    EXPECT_EQ(t.o.hash_flags, 0);
    EXPECT_EQ(t.o.diff_max_count, 8);
    EXPECT_EQ(t.o.bs_count, 1024);
    EXPECT_EQ(t.o.mbs, 65536);
  }
  opts bad;
  EXPECT_EQ(bad.set({"diff_mode=xyz"}), -1);
}

TEST(DdOpt, UsageErrors) {
  opts t;
  // Words without '=', unknown or upper-case keys, and a dash option are all usage errors
  // returning -1.
  for (const char* w : {"noequals", "bogus=1", "BS=1M", "-v"}) EXPECT_EQ(dd_opt_set_arg(&t.o, w), -1) << w;
}

TEST(DdOpt, UsageTextEndsWithTheSuffixLine) {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream collects the whole usage text in memory so its end can be compared exactly.
  FILE* f = open_memstream(&buf, &len);
  dd_usage_print(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  // The usage text must end with two empty lines followed by the suffix line.
  const std::string tail = "\n\n\nmay be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  EXPECT_NE(s.find("\tbs_count=[1-4096] "), std::string::npos);
}

}  // namespace
