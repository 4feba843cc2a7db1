// Configuration files on disk: load, save, create, merge, and agreement with
// python's configparser and crudini.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "lib/libpal/vfile/vfile_fixture.h"
#include "libconf/conf.h"
#include "libpal/string/str_vector.h"
#include "support/test_util.h"

namespace {

// Lets unique_ptr free handles with conf_free, so a failing ASSERT that returns early leaks
// nothing.
struct conf_deleter {
  void operator()(conf_handle* h) const { conf_free(h); }
};
using conf_ptr = std::unique_ptr<conf_handle, conf_deleter>;

// The UTF-8 byte order mark; a saved file begins with it, and the Python reader skips it with
// utf-8-sig.
const std::string kBom = "\xEF\xBB\xBF";

// A scratch directory per test, as for the virtual files.
class ConfFile : public VfileTest {
 protected:
  // lstat reports on a link itself rather than its target, which is how the symlink check sees
  // that link.ini stays a link.
  static uint32_t mode_of(const std::string& p) {
    struct stat sb {};
    EXPECT_EQ(lstat(p.c_str(), &sb), 0) << p;
    return sb.st_mode;
  }
  // -A also lists dot files, so a leftover hidden temporary file would show in the listing.
  std::string dir_listing() { return run_shell("ls -A '" + dir_ + "'"); }
};

// "section\tkey\tvalue\n" for every key, in listed order.
std::string listing(conf_handle* h) {
  // A null list of sections or keys adds nothing. Missing values print as empty, so two handles or
  // a handle and Python can be compared as text.
  std::string out;
  str_vector* sections = conf_get_sections(h);
  for (uint32_t i = 0; sections && i < sections->len; i++) {
    const char* s = sections->items[i];
    str_vector* keys = conf_get_keys(h, s);
    for (uint32_t j = 0; keys && j < keys->len; j++) {
      out += std::string(s) + "\t" + keys->items[j] + "\t" + conf_get_str(h, s, keys->items[j], "") + "\n";
    }
    str_vector_free(keys);
  }
  str_vector_free(sections);
  return out;
}

// The same listing as python's configparser reads the file (keys keep their
// case, no interpolation, the byte order mark skipped).
std::string py_listing(const std::string& file) {
  // The path goes into the script inside single quotes, so it must not contain one.
  return run_python(
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform = str\n"
      "c.read('" +
      file +
      "', encoding='utf-8-sig')\n"
      "for s in c.sections():\n"
      "    for k, v in c.items(s, raw=True):\n"
      "        sys.stdout.write(s + '\\t' + k + '\\t' + v + '\\n')\n");
}

TEST_F(ConfFile, LoadChangeSaveLoadKeepsKeysAndValues) {
  const std::string f = path("app.ini");
  spit(f, "# settings\n[main]\nname = zq\nport=80\n");
  conf_ptr h(conf_load(f.c_str()));
  ASSERT_TRUE(h);
  // Comment characters, padding, quotes, a backslash at the end and the empty string must all come
  // back byte for byte. The key set under section "" must come back too.
  const char* values[] = {"a;b", "x # y", "  padded  ", "\"quoted\"", "it's", "c:\\dir\\", "", "plain text"};
  for (size_t i = 0; i < std::size(values); i++) {
    ASSERT_EQ(conf_set_str(h.get(), "vals", std::string("k").append(std::to_string(i)).c_str(), values[i]), 0) << values[i];
  }
  conf_set_str(h.get(), "main", "port", "8080");
  conf_set_str(h.get(), "", "top", "1");
  ASSERT_EQ(conf_save_file(h.get()), 0);
  conf_ptr back(conf_load(f.c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(listing(back.get()), listing(h.get()));
  EXPECT_STREQ(conf_get_str(back.get(), "", "top", ""), "1");
  for (size_t i = 0; i < std::size(values); i++) {
    EXPECT_STREQ(conf_get_str(back.get(), "vals", std::string("k").append(std::to_string(i)).c_str(), "<none>"), values[i]);
  }
  // A second save writes the same bytes.
  std::string first = slurp(f);
  ASSERT_EQ(conf_save_file(back.get()), 0);
  EXPECT_EQ(slurp(f), first);
  EXPECT_EQ(first.compare(0, 3, kBom), 0);
}

TEST_F(ConfFile, CommentsAndOrderSurvive) {
  const std::string f = path("c.ini");
  const std::string text = "; head comment\n\n[z]\n# about k\nk=v\nk2 = v2\n\n[a]\nx=1\n; trailing\n";
  spit(f, text);
  conf_ptr h(conf_load(f.c_str()));
  ASSERT_TRUE(h);
  ASSERT_EQ(conf_save_file(h.get()), 0);
  // The blanks round '=' go; everything else comes back in place.
  EXPECT_EQ(slurp(f), kBom + "; head comment\n\n[z]\n# about k\nk=v\nk2=v2\n\n[a]\nx=1\n; trailing\n");
  // A set key of a new section goes to the end.
  conf_set_str(h.get(), "new", "n", "1");
  ASSERT_EQ(conf_save_file(h.get()), 0);
  EXPECT_EQ(slurp(f),
            kBom + "; head comment\n\n[z]\n# about k\nk=v\nk2=v2\n\n[a]\nx=1\n\n[new]\nn=1\n; trailing\n");
}

TEST_F(ConfFile, ConfigparserReadsWhatWeWrite) {
  const std::string f = path("out.ini");
  // On a missing file this starts an empty configuration. conf_list_add takes the next index, so
  // with "0" present the new value becomes key "1".
  conf_ptr h(conf_create_load(f.c_str()));
  ASSERT_TRUE(h);
  conf_set_str(h.get(), "Server", "Host", "example.org");
  conf_set_str(h.get(), "Server", "Port", "443");
  conf_set_str(h.get(), "Server", "path", "/a b/c=d");
  conf_set_str(h.get(), "empty", "none", "");
  conf_set_str(h.get(), "list", "0", "first");
  conf_list_add(h.get(), "list", "second");
  ASSERT_EQ(conf_save_file(h.get()), 0);
  std::string ours = listing(h.get());
  EXPECT_EQ(ours,
            "Server\tHost\texample.org\nServer\tPort\t443\nServer\tpath\t/a b/c=d\nempty\tnone\t\n"
            "list\t0\tfirst\nlist\t1\tsecond\n");
  EXPECT_EQ(py_listing(f), ours);
}

TEST_F(ConfFile, LoadsWhatConfigparserAndCrudiniWrite) {
  const std::string f = path("py.ini");
  run_python(
      "import configparser\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform = str\n"
      "c['One'] = {'Key': 'value with spaces', 'n': '12', 'e': ''}\n"
      "c['two'] = {'url': 'http://h:1/p?q=1&r=2'}\n"
      "with open('" +
      f + "', 'w') as fp:\n    c.write(fp)\n");
  conf_ptr h(conf_load(f.c_str()));
  ASSERT_TRUE(h);
  EXPECT_EQ(listing(h.get()), py_listing(f));
  EXPECT_EQ(conf_get_int(h.get(), "One", "n", 0), 12);

  const std::string g = path("crudini.ini");
  // The calls are chained with &&, so each runs only if the one before it succeeded.
  run_shell("crudini --set '" + g + "' net port 8080 && crudini --set '" + g +
            "' net host 'a b' && crudini --set '" + g + "' other k v");
  conf_ptr c(conf_load(g.c_str()));
  ASSERT_TRUE(c);
  EXPECT_EQ(listing(c.get()), "net\tport\t8080\nnet\thost\ta b\nother\tk\tv\n");
  conf_set_str(c.get(), "net", "port", "9090");
  ASSERT_EQ(conf_save_file(c.get()), 0);
  conf_ptr again(conf_load(g.c_str()));
  EXPECT_EQ(listing(again.get()), "net\tport\t9090\nnet\thost\ta b\nother\tk\tv\n");
}

TEST_F(ConfFile, SaveReplacesAtomicallyKeepingModeAndLinks) {
  const std::string f = path("m.ini");
  spit(f, "[s]\nk=v\n");
  chmod(f.c_str(), 0640);
  symlink("m.ini", path("link.ini").c_str());
  // Loaded through the link, so the save must write m.ini behind it. The link stays a link, the
  // 0640 mode is kept, and the text gains a blank line after the section.
  conf_ptr h(conf_load(path("link.ini").c_str()));
  ASSERT_TRUE(h);
  conf_set_str(h.get(), "s", "k", "w");
  ASSERT_EQ(conf_save_file(h.get()), 0);
  EXPECT_TRUE(S_ISLNK(mode_of(path("link.ini"))));
  EXPECT_EQ(mode_of(f) & 07777, 0640u);
  EXPECT_EQ(slurp(f), kBom + "[s]\nk=w\n\n");
  EXPECT_EQ(dir_listing(), "link.ini\nm.ini\n");  // no temporary file left
  // A file for credentials: private from now on, and saves keep it so.
  EXPECT_EQ(conf_set_file_mode(h.get(), 0600), 0);
  EXPECT_EQ(mode_of(f) & 07777, 0600u);
  ASSERT_EQ(conf_save_file(h.get()), 0);
  EXPECT_EQ(mode_of(f) & 07777, 0600u);
  // Mode 0 is refused with -1.
  EXPECT_EQ(conf_set_file_mode(h.get(), 0), -1);
  // A save whose temporary file cannot be made fails.
  spit(path("plain"), "");
  // "plain" is a regular file, so nothing can be made under it and create-load returns null. A
  // handle from a string has no file, so saving it fails with -1.
  conf_ptr nowhere(conf_create_load(path("plain/x.ini").c_str()));
  EXPECT_FALSE(nowhere);
  conf_ptr text(conf_load_str("[s]\nk=v\n", 0));
  EXPECT_EQ(conf_save_file(text.get()), -1);
}

TEST_F(ConfFile, CreateOnlyWhenMissing) {
  // With umask 022 the new file gets 0644. The missing sub/dir directories are made along the way,
  // but plain conf_load on a missing file does not create it.
  mode_t old = umask(022);
  const std::string f = path("sub/dir/new.ini");
  conf_ptr h(conf_create_load(f.c_str()));
  umask(old);
  ASSERT_TRUE(h);
  EXPECT_EQ(slurp(f), "");
  EXPECT_EQ(mode_of(f) & 07777, 0644u);
  EXPECT_FALSE(conf_load(path("missing.ini").c_str()));
  EXPECT_EQ(access(path("missing.ini").c_str(), F_OK), -1);
  // A file that exists but does not load is not replaced by an empty one.
  const std::string bad = path("bad.ini");
  const std::string text = "[s]\n" + std::string(1100, 'x') + "\nk=v\n";
  spit(bad, text);
  {
    stderr_capture cap;
    EXPECT_FALSE(conf_create_load(bad.c_str()));
    EXPECT_NE(cap.text().find("input line too long in (2): "), std::string::npos);
  }
  EXPECT_EQ(slurp(bad), text);
}

TEST_F(ConfFile, ProbeNames) {
  // An upper-case .CFG name loads, .txt is not taken, and .DAT is taken but then cannot be
  // decoded.
  spit(path("a.CFG"), "[s]\nk=v\n");
  spit(path("a.txt"), "[s]\nk=v\n");
  spit(path("a.DAT"), "[s]\nk=v\n");
  conf_ptr h(conf_load(path("a.CFG").c_str()));
  ASSERT_TRUE(h);
  EXPECT_STREQ(conf_get_str(h.get(), "s", "k", ""), "v");
  EXPECT_FALSE(conf_load(path("a.txt").c_str()));
  EXPECT_FALSE(conf_load(path("a.DAT").c_str()));  // taken, but no decoder
}

TEST_F(ConfFile, WholeFileCallsAndMerge) {
  const std::string t = path("t.ini"), s = path("s.ini");
  spit(t, "[a]\nx=1\ny=2\n[b]\nz=3\n");
  spit(s, "[a]\ny=20\nonly=9\n[b]\nz=\n[c]\nw=1\n");
  // With 8 bytes of room, the default "0123456789" comes back as the first 7 characters plus the
  // NUL. The section and key may be split by ':' or by a tab.
  char out[8];
  EXPECT_STREQ(conf_file_get_str(t.c_str(), "a:x", "d", out, sizeof out), "1");
  EXPECT_STREQ(conf_file_get_str(path("none.ini").c_str(), "a:x", "dflt", out, sizeof out), "dflt");
  EXPECT_STREQ(conf_file_get_str(t.c_str(), "a:none", "0123456789", out, sizeof out), "0123456");
  EXPECT_EQ(conf_file_get_int(t.c_str(), "b\tz", 0), 3);
  EXPECT_EQ(conf_file_get_int(path("none.ini").c_str(), "b:z", -1), -1);

  // Merging changes only keys the target already has: y becomes 20 and z becomes empty. The
  // source's key "only" and its section c are not added. A missing source gives -1.
  EXPECT_EQ(conf_file_merge(t.c_str(), s.c_str()), 0);
  conf_ptr h(conf_load(t.c_str()));
  EXPECT_EQ(listing(h.get()), "a\tx\t1\na\ty\t20\nb\tz\t\n");
  EXPECT_EQ(conf_file_merge(t.c_str(), path("none.ini").c_str()), -1);
}

TEST_F(ConfFile, DumpWritesTheTextToStandardOutput) {
  // The dump prints normalised text: "k = v;c" comes out as "k=v", the blanks around '=' and the
  // part from ';' on gone.
  conf_ptr h(conf_load_str("[s]\nk = v;c\n", 0));
  testing::internal::CaptureStdout();
  EXPECT_EQ(conf_dump(h.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[s]\nk=v\n\n");
}

}  // namespace
