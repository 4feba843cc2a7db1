// The query keys of device names: which names the block layer takes, what
// its refusals say, and how names are shown.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_url.h"

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Collapses bd_name_check into one string, so each expectation compares text: empty when the name
// is taken under the given open flags, otherwise the error record's message. Flags default to a
// read-only open, which is why the write-only rules below pass flags explicitly.
std::string check(const std::string& name, uint32_t flags = OS_FILE_RDONLY) {
  errp_rec err{};
  return bd_name_check(name.c_str(), flags, &err) == 0 ? "" : errp_str(&err);
}

// The shared tail of every refusal for blanks around a case value. Callers prepend "query key
// [name] " to build the whole expected message.
const std::string kCaseBlanks =
    "has blanks typed around its value, which would be dropped: write %20 for a blank that belongs to it";

// Hides a name into a stack buffer of URL_BUF_SIZE and hands the result back as a std::string, so
// tests compare shown names as plain text.
std::string hidden(const std::string& name) {
  char out[URL_BUF_SIZE];
  return bd_name_hide(name.c_str(), out);
}

}  // namespace

// Each name must pass a read-only check. The cases cover an empty query, stray '&' separators,
// blanks around a numeric value ("sector_off= 8 "), a duplicate key with an equal value once
// decoded (5 and %35), and the largest sector_off taken: 18014398509481983 sectors times 512 is
// 2^63 - 512, just under 2^63.
TEST(BdKeys, TakesEveryKeyAReaderTakes) {
  for (const char* name :
       {"x.img", "x.img?", "x.img?&&", "x.img?vol_idx=2&sector_off=8&sector_size=4096",
        "x.img?vol_idx=-1", "x.img?vol_idx=&sector_off= 8 ", "x.img?sector_off=-0",
        "x.img?sector_off=18014398509481983", "x.img?flags=rw,direct&read_timeout=30",
        "x.img?connect_timeout=6&write_timeout=8&read-timeout=3&debug=1",
        "zqp://h/dev/sda?pack=lz4&allow_plain_login=1&proxy=p&proxy_url=aHR0cDovL3A6MQ,,",
        "dev://umem_disk?size=64M", "dev://umem_disk?size=50", "x.raw?wcache=memory&wcache_read=1&wcache_max_size=1kB",
        "x.E01?fsize=1048576&sector_size=512&acquiry_soft_ver=zqdd%201.7.7.0",
        "x.E01?case_number=7&evidence_number=e&description=d&examiner=me&ewf_notes=n&acquiry_os_ver=l",
        "x.vhdx?username=u&password=p", "sftp://h/f?cookie=c&ftpport=-",
        // An HTTP URL's query is its server's: only the keys readers take are checked.
        "https://h/f?token=abc&x=1&debug=1", "http://h/f?download&x",
        // Keys that only other drivers read are the server's on an HTTP name.
        "http://h/f.bin?size=large&fsize=x&pack_level=99&allow_plain_login=yes&read-timeout=soon",
        "https://h/f.bin?wcache_read=x&wcache_max_size=16E&sector_size=4096&vol_idx=1",
        // Items for the server go as typed; a key given twice with one value is one key.
        "http://h/f?sig=a%zz&x=%00&y=%&z=1&z=2", "x.img?read_timeout=5&read_timeout=%35",
        "x.E01?examiner=50%25%20sure", "x.E01?examiner=%20lead%20&ewf_notes=a b%20"}) {
    // Accepted means an empty string. On failure the name is streamed so the failing row is
    // visible.
    EXPECT_EQ(check(name), "") << name;
  }
  // The positive counterpart to the key refusals below: alg=aes together with all 64 digits of the
  // key is taken.
  EXPECT_EQ(check("x.img?alg=aes&key=" + kKey), "");
}

// Each row pairs a name with the complete expected message. When the offending item is the key
// text itself, as in kKey=1 or key:kKey, the message names the item by its 1-based position in the
// query rather than quoting it. For example, "x.img?debug&vol_idx=2" is item 1.
TEST(BdKeys, RefusalsNameTheKeyButNeverAValue) {
  const struct {
    std::string name, said;
  } rows[] = {
      {"x.img?algo=aes&key=" + kKey, "query key [algo] is not a key of any device"},
      {"x.img?alg=aes&kee=" + kKey, "query key [kee] is not a key of any device"},
      {"x.img?key=" + kKey, "query key [key] is given without alg"},
      {"x.img?alg=&key=" + kKey, "query key [key] is given without alg"},
      {"x.img?alg=aes&key=" + kKey.substr(2), "invalid encryption key"},
      {"x.img?alg=des&key=" + kKey, "Unsupported encryption algorithm: des"},
      // Values read as typed: a '%' without two hexadecimal digits or a %00
      // would change them on the way; a second value would be dropped.
      {"x.img?password=" + kKey + "%zz", "query key [password] has a value that holds a '%' that does not start two hexadecimal digits"},
      {"x.img?key=" + kKey + "%", "query key [key] has a value that holds a '%' that does not start two hexadecimal digits"},
      {"x.E01?examiner=a%%b", "query key [examiner] has a value that holds a '%' that does not start two hexadecimal digits"},
      {"x.E01?examiner=a%00b", "query key [examiner] has a value that holds %00"},
      // A case value is stored as typed: blanks every lookup would drop
      // around it are refused, whatever key they come with.
      {"x.E01?examiner= lead", "query key [examiner] " + kCaseBlanks},
      {"x.E01?examiner=trail \t&case_number=1", "query key [examiner] " + kCaseBlanks},
      {"x.E01?case_number=1&description=\vx", "query key [description] " + kCaseBlanks},
      {"x.E01?ewf_notes= ", "query key [ewf_notes] " + kCaseBlanks},
      {"http://h/f?password=" + kKey + "%00", "query key [password] has a value that holds %00"},
      {"x.img?flags=%20readonly", "query key [flags] has an unusable value"},
      {"x.img?read_timeout=5&read_timeout=6", "query key [read_timeout] is given twice with different values"},
      {"x.img?alg=aes&key=" + kKey + "&key=" + kKey.substr(2) + "00", "query key [key] is given twice with different values"},
      {"x.img?alg=aes&" + kKey + "=1", "query key 2 of the name is not a key of any device"},
      {"x.img?alg=aes&key:" + kKey, "query item 2 of the name is not key=value"},
      {"x.img?debug&vol_idx=2", "query item 1 of the name is not key=value"},
      {"x.img?Vol_idx=2", "query key [Vol_idx] is not a key of any device"},
      {"x.img?vol_idx=one", "query key [vol_idx] has an unusable value"},
      {"x.img?vol_idx=1.5", "query key [vol_idx] has an unusable value"},
      {"x.img?vol_idx=2147483648", "query key [vol_idx] has an unusable value"},
      {"x.img?sector_off=1O", "query key [sector_off] has an unusable value"},
      {"x.img?sector_off=99999999999999999999", "query key [sector_off] has an unusable value"},
      {"x.img?sector_off=-1", "query key [sector_off] has a negative value"},
      {"x.img?vol_idx=2&sector_off=-9223372036854775808", "query key [sector_off] has a negative value"},
      {"x.img?sector_off=18014398509481984",
       "query key [sector_off] has a value whose byte offset passes 2^63 even at 512 bytes a sector"},
      {"https://h/f?sector_off=-8", "query key [sector_off] has a negative value"},
      {"x.img?sector_size=x", "query key [sector_size] has an unusable value"},
      // Numbers that mean nothing to their readers.
      {"x.img?sector_size=-5", "query key [sector_size] has a value that is no sector size (512, 1024, 2048 or 4096)"},
      {"x.img?sector_size= 5", "query key [sector_size] has a value that is no sector size (512, 1024, 2048 or 4096)"},
      {"x.img?sector_size=5&&", "query key [sector_size] has a value that is no sector size (512, 1024, 2048 or 4096)"},
      {"x.img?sector_size=8192", "query key [sector_size] has a value that is no sector size (512, 1024, 2048 or 4096)"},
      {"x.img?connect_timeout=-1", "query key [connect_timeout] has a negative value"},
      {"x.img?read_timeout=-15", "query key [read_timeout] has a negative value"},
      {"x.img?write_timeout=-8", "query key [write_timeout] has a negative value"},
      {"x.vhdx?read-timeout=-3", "query key [read-timeout] has a negative value"},
      {"x.img?debug=-1", "query key [debug] has a negative value"},
      {"x.raw?wcache=c&wcache_read=-1", "query key [wcache_read] has a negative value"},
      {"x.img?pack_level=-2147483648", "query key [pack_level] has a negative value"},
      {"https://h/f?connect_timeout=-6", "query key [connect_timeout] has a negative value"},
      {"https://h/f?debug=-1", "query key [debug] has a negative value"},
      {"x.img?flags=rw,readonyl", "query key [flags] has an unusable value"},
      {"dev://umem_disk?size=-1", "query key [size] has an unusable value"},
      {"dev://umem_disk?size=9P9", "query key [size] has an unusable value"},
      {"x.raw?wcache=c&wcache_max_size=16E", "query key [wcache_max_size] has an unusable value"},
      {"x.E01?fsize=8P&fsize=9223372036854775808", "query key [fsize] has an unusable value"},
      {"https://h/f?read_timeout=soon", "query key [read_timeout] has an unusable value"},
      // What the block layer and the URL driver read from an HTTP name stays
      // checked, and so does a write cache's key when the name has a cache.
      {"http://h/f?size=large&key=" + kKey, "query key [key] is given without alg"},
      {"https://h/f?vol_idx=one", "query key [vol_idx] has an unusable value"},
      {"http://h/f?flags=rw,readonyl", "query key [flags] has an unusable value"},
      {"http://h/f?connect_timeout=6s", "query key [connect_timeout] has an unusable value"},
      {"http://h/f?wcache=c&wcache_read=x", "query key [wcache_read] has an unusable value"},
      // Other kinds send no query: an item there is the system's or no one's.
      {"ftp://h/f?size=large", "query key [size] has an unusable value"},
      {"sftp://h/f?token=t", "query key [token] is not a key of any device"},
  };
  // Two checks per row: the message must match exactly, and it must not contain a 20-digit slice
  // of kKey. This holds even for rows where a key-bearing item is the very thing refused.
  for (const auto& r : rows) {
    const std::string said = check(r.name);
    EXPECT_EQ(said, r.said) << r.name;
    EXPECT_EQ(said.find(kKey.substr(2, 20)), std::string::npos) << said;
  }
}

// A name as typed loses the blanks and quotes around it: those typed right
// after a case value at its end are refused, any others dropped as ever.
TEST(BdKeys, BlanksTypedAfterACaseValueAtTheNamesEndAreRefused) {
  // The typed form is the raw text a user entered, quotes and surrounding blanks included. The key
  // is the one the refusal must name, and null means the text is taken.
  const struct {
    const char* typed;
    const char* key;  // null: taken
  } rows[] = {
      {"x.E01?examiner=trail ", "examiner"},
      {" \"x.E01?case_number=1&examiner=t\t\" ", "examiner"},
      {"'x.E01?evidence_number=e ' ", "evidence_number"},
      {"'x.E01?evidence_number=e \"' ", nullptr},  // the value ends with its quote
      {"x.E01?examiner=a&debug=1 ", nullptr},
      {"x.E01 ", nullptr},
      {" 'x.E01?examiner=q' ", nullptr},
      {"\"x.E01?examiner=q\"", nullptr},
      {"x.E01?examiner=%20", nullptr},
      {"d\\x.E01?examiner=q ", "examiner"},
      {"x.E01?examiner ", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  // Unlike check(), bd_name_check_typed takes no open flags and sees the text before its
  // surrounding blanks and quotes are trimmed. On refusal, the expected string is rebuilt from the
  // row's key and kCaseBlanks.
  for (const auto& r : rows) {
    errp_rec err{};
    const int rc = bd_name_check_typed(r.typed, &err);
    EXPECT_EQ(rc != 0 ? std::string(errp_str(&err)) : "",
              r.key ? "query key [" + std::string(r.key) + "] " + kCaseBlanks : "")
        << r.typed;
  }
  // A null typed name is not an error: it returns 0.
  errp_rec err{};
  EXPECT_EQ(bd_name_check_typed(nullptr, &err), 0);
}

// The flags value readonly is refused only when the open asks for write access. The last access
// word wins: "rw-readonly" is refused, "readonly,rw" is taken. Words match without regard to case
// (READONLY). A read-only open, or one carrying OS_FILE_RDONLY alongside OS_FILE_RDWR, takes the
// readonly flag.
TEST(BdKeys, ReadOnlyFlagIsRefusedOnAnOpenForWriting) {
  const std::string said = "query key [flags]: readonly, and the device is opened for writing";
  const struct {
    const char* name;
    uint32_t flags;
    bool refused;
  } rows[] = {
      {"x.img?flags=readonly", OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC, true},
      {"x.img?flags=direct,readonly", OS_FILE_WRONLY, true},
      {"x.img?flags=rw-readonly", OS_FILE_RDWR, true},  // the last access word decides
      {"x.zqz?flags=READONLY&pack_level=2", OS_FILE_RDWR | OS_FILE_CREATE, true},
      {"x.img?flags=readonly,rw", OS_FILE_RDWR, false},
      {"x.img?flags=readonly", OS_FILE_RDONLY, false},
      {"x.img?flags=readonly", OS_FILE_RDONLY | OS_FILE_RDWR, false},
      {"x.img?flags=direct", OS_FILE_RDWR, false},
  };
  // Each row is checked with its own open flags. The expected text is either empty or the single
  // fixed refusal above.
  for (const auto& r : rows) EXPECT_EQ(check(r.name, r.flags), r.refused ? said : "") << r.name;
}

// hidden() replaces with "_" every value not vouched for, and also alg's and key's, while vol_idx,
// sector_off and debug keep theirs. An item that is not key=value becomes "_" whole. The password
// in a URL's user part is dropped, "u:pw@" becoming "u@". Empty items and a lone blank pass
// through unchanged.
TEST(BdKeys, ShownNamesHideWhatNoReaderVouchesFor) {
  EXPECT_EQ(hidden("x.img?alg=aes&kee=" + kKey + "&vol_idx=2"), "x.img?alg=_&kee=_&vol_idx=2");
  EXPECT_EQ(hidden("x.img?alg=aes&" + kKey + "=1&key:" + kKey + "&&sector_off=8"),
            "x.img?alg=_&_&_&&sector_off=8");
  EXPECT_EQ(hidden("https://u:pw@h/f?token=t&x=1&debug=1"), "https://u@h/f?token=_&x=_&debug=1");
  // An item that is no key=value may be a value typed without its key.
  EXPECT_EQ(hidden("enc.img?alg=aes&key=K&Hunter2Pass& &vol_idx"), "enc.img?alg=_&key=_&_& &vol_idx");
}

// Once the layer started, the layers below it (network, caches, the
// platform) show names by its rule.
TEST(BdKeys, EveryLayerShowsNamesAsTheBlockLayerDoes) {
  // bd_init must run first. Only after it do the lower layers' url_name_hide results match the
  // block layer's bd_name_hide for every name, paths and quoted names included.
  ASSERT_EQ(bd_init(), 0);
  char out[URL_BUF_SIZE];
  for (const std::string& name : std::initializer_list<std::string>{
           "x.img?alg=aes&kee=" + kKey + "&vol_idx=2", "https://u:pw@h/f?token=t&x=1&debug=1&Hunter2Pass",
        "zqp://u:pw@h:6688/d?pack=lz4&size=1M&tokn=Secret9", "ftp://h/f?my secret=1&ftpport=-&case_number=7",
        "http://h/f?proxy_url=aHR0cDovL3A6MQ,,&wcache=/c&read-timeout=3", "C:\\img\\d.img", " 'x y.img' "}) {
    // Two properties per name: the lower layer shows it exactly as the block layer does, and
    // hiding an already hidden name gives the same text again.
    EXPECT_EQ(url_name_hide(name.c_str(), out), hidden(name)) << name;
    EXPECT_EQ(hidden(out), hidden(name)) << name;
  }
}

// bd_name_scrub rewrites the buffer in place with '*' and keeps its length. So "aes" becomes three
// stars, the 64-digit key 64 stars, "pw" two stars (where hidden drops it), and the 66-character
// item kKey=1 becomes 66 stars. Values that hidden shows, such as vol_idx=2 and debug=1, stay
// intact.
TEST(BdKeys, ScrubbedNamesKeepWhatIsShown) {
  const struct {
    std::string name, want;
  } cases[] = {
      {"x.img?alg=aes&kee=" + kKey + "&vol_idx=2&Hunter2Pass",
       "x.img?alg=***&kee=" + std::string(64, '*') + "&vol_idx=2&***********"},
      {"https://u:pw@h/f?token=t&x=1&debug=1", "https://u:**@h/f?token=*&x=*&debug=1"},
      {"x.img?" + kKey + "=1&sector_off=8", "x.img?" + std::string(66, '*') + "&sector_off=8"},
  };
  for (const auto& c : cases) {
    std::string s = c.name;
    bd_name_scrub(s.data());
    EXPECT_EQ(s, c.want);
    // Scrubbing must not change what is shown: hiding the scrubbed name equals hiding the
    // original.
    EXPECT_EQ(hidden(s), hidden(c.name));
  }
}

// A refused name must fail before any file is made, even with OS_FILE_CREATE. The listing
// afterwards holds only the fixture's disk.img, so new.img was never created.
TEST_F(BdTest, OpenRefusesBeforeTheDriverMakesAnything) {
  const std::string out = dir.path + "/new.img";
  EXPECT_EQ(open_error(out + "?algo=aes&key=" + kKey, OS_FILE_RDWR | OS_FILE_CREATE),
            "query key [algo] is not a key of any device");
  EXPECT_EQ(open_error(out + "?vol_idx=one", OS_FILE_RDWR | OS_FILE_CREATE),
            "query key [vol_idx] has an unusable value");
  EXPECT_EQ(run_shell("ls '" + dir.path + "'"), "disk.img\n");
}

TEST_F(BdTest, BlanksAroundANameAreTrimmedOnceForProbeAndOpen) {
  // A zqz image written through a name with blanks around it is an image,
  // found by probing the bare name.
  const std::string img = dir.path + "/d.zqz";
  // Each spelling, with a trailing blank, a leading tab, or quotes plus a blank, must resolve to
  // the zqz driver. It must do so both through the name lookup and through bd_find_drv's driver
  // type.
  for (const std::string& typed : {img + " ", "\t" + img, "\"" + img + "\" "}) {
    SCOPED_TRACE(typed);
    EXPECT_STREQ(bd_get_open_drv_name(typed.c_str(), OS_FILE_RDWR | BD_OPEN_PROBE), "zqz");
    EXPECT_EQ(bd_find_drv(typed.c_str(), OS_FILE_RDWR | BD_OPEN_PROBE)->type, BD_DRV_ZQZ);
  }
  // Opening the fixture file with a trailing blank reaches the same file, which the device size
  // equal to kFileSize confirms.
  bd_dev* dev = open(file + " ");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_size(dev), kFileSize);
  bd_close(dev);
}

// pack_level is read by the VMDK and E01 writers alone; anywhere else it
// would be taken and mean nothing.
TEST_F(BdTest, OnlyImageWritersTakeAPackingLevel) {
  // Creation flags with probing, the only way the rows below reach the VMDK or E01 writer. Without
  // BD_OPEN_PROBE, or on a read-only open, an E01 or vmdk path is refused too.
  const uint32_t create = OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE;
  const std::string refused =
      "query key [pack_level] is not read by this device: only a VMDK or E01 image being written takes it";
  const struct {
    std::string name;
    uint32_t flags;
    bool takes;
  } cases[] = {
      {dir.path + "/x.E01?pack_level=2", create, true},
      {dir.path + "/x.vmdk?pack_level=9", create, true},
      {dir.path + "/x.vmdk?pack_level=", create, true},
      {dir.path + "/x.img?pack_level=3", create, false},
      {dir.path + "/x.img?pack_level=", create, false},
      {dir.path + "/x.zqz?pack_level=1", create, false},
      // Without probing a plain path is a plain file; read, no image packs.
      {dir.path + "/x.vmdk?pack_level=1", OS_FILE_RDWR | OS_FILE_CREATE, false},
      {dir.path + "/x.E01?pack_level=1", OS_FILE_RDONLY | BD_OPEN_PROBE, false},
      // An HTTP URL's item is its server's.
      {"http://127.0.0.1:1/x.img?pack_level=3", OS_FILE_RDONLY | BD_OPEN_PROBE, true},
  };
  // Each case either passes or gets the single pack_level refusal. An HTTP name passes because its
  // query item belongs to the server.
  for (const auto& c : cases) EXPECT_EQ(check(c.name, c.flags), c.takes ? "" : refused) << c.name;
}

// BD_CAP_SOURCE_KEYS is expected only on a probed creation of an E01 or vmdk path. Adding wcache,
// or opening read-only, gives a driver without it.
TEST_F(BdTest, OnlyImageWritersTakeTheSourceKeysOfACopy) {
  const uint32_t create = OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE;
  const struct {
    std::string name;
    uint32_t flags;
    bool takes;
  } cases[] = {
      {dir.path + "/x.E01", create, true},
      {dir.path + "/x.vmdk", create, true},
      // Without probing a plain path is a plain file.
      {dir.path + "/x.vmdk", OS_FILE_RDWR | OS_FILE_CREATE, false},
      {dir.path + "/x.img", create, false},
      {dir.path + "/x.zqz", create, false},
      {dir.path + "/x.vmdk?wcache=memory", create, false},
      {"http://127.0.0.1:1/x.E01?wcache=memory", create, false},
      {"http://127.0.0.1:1/x.E01", OS_FILE_RDONLY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // bd_get_open_drv must resolve a driver for every case, caches and HTTP included. A null
    // result ends the test before drv->name is read.
    const bd_drv* drv = bd_get_open_drv(c.name.c_str(), c.flags);
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(bd_drv_can(drv, BD_CAP_SOURCE_KEYS), c.takes) << drv->name;
  }
}

// rc is 0 on success, -1 for text that is not a whole number with a unit, and -2 when the value
// passes max. As a worked case, 8191P is 8191<<50, below 2^63, so it fits INT64_MAX. 8192P is
// exactly 2^63, so it returns -2. 16384P is 2^64, which passes even UINT64_MAX.
TEST(StrParseSizeWhole, WholeNumbersWithUnitsOnly) {
  const struct {
    const char* text;
    uint64_t max;
    int rc;
    uint64_t want;
  } rows[] = {
      {"0", UINT64_MAX, 0, 0},
      {"4096", UINT64_MAX, 0, 4096},
      {"64M", UINT64_MAX, 0, 64ULL << 20},
      {"1kB", UINT64_MAX, 0, 1000},
      {"2kw", UINT64_MAX, 0, 4096},
      {"8P", UINT64_MAX, 0, 8ULL << 50},
      {"8191P", INT64_MAX, 0, 8191ULL << 50},
      {"8192P", INT64_MAX, -2, 0},
      {"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, -2, 0},
      {"16384P", UINT64_MAX, -2, 0},
      {"1.5G", UINT64_MAX, -1, 0},
      {"-1", UINT64_MAX, -1, 0},
      {"+1", UINT64_MAX, -1, 0},
      {" 1", UINT64_MAX, -1, 0},
      {"1 ", UINT64_MAX, -1, 0},
      {"1Q", UINT64_MAX, -1, 0},
      {"1kkk", UINT64_MAX, -1, 0},
      {"k", UINT64_MAX, -1, 0},
      {"", UINT64_MAX, -1, 0},
  };
  // The output is compared only on success. After -1 or -2 its contents are not asserted.
  for (const auto& r : rows) {
    uint64_t v = 0;
    EXPECT_EQ(str_parse_size_whole(r.text, r.max, &v), r.rc) << r.text;
    if (r.rc == 0) {
      EXPECT_EQ(v, r.want) << r.text;
    }
  }
}

// os_sflag2pf_check splits words on ',' or '-' and matches them without regard to case. Any
// unknown word makes it return -1. An empty string is taken and yields no flag bits.
TEST(OsSflag, CheckedFormRefusesUnknownWords) {
  uint32_t f = 0;
  EXPECT_EQ(os_sflag2pf_check("readonly,direct", &f), 0);
  // The combined bits for readonly plus direct are pinned here. The next expectation pins rw plus
  // sync the same way.
  EXPECT_EQ(f, 0x41u);
  EXPECT_EQ(os_sflag2pf_check("RW-Sync", &f), 0);
  EXPECT_EQ(f, 0x804u);
  EXPECT_EQ(os_sflag2pf_check("rw,bogus", &f), -1);
  EXPECT_EQ(os_sflag2pf_check("", &f), 0);
  EXPECT_EQ(f, 0u);
}
