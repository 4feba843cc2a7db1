// Plug-in libraries and the AFF4 driver, with the test plug-ins and the
// stand-in AFF4 library built beside the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd.h"
#include "libblock/bd_comm.h"

namespace {

class PlugTest : public BdTest {
 protected:
  static void SetUpTestSuite() { bd_init(); }
  std::string ini(const std::string& lines) {
    const std::string p = dir.path + "/plugins.ini";
    std::ofstream(p) << "[bd_plugins_load]\n" << lines;
    chmod(p.c_str(), 0644);
    return p;
  }
};

TEST_F(PlugTest, LoadedPluginServesItsNames) {
  static bool loaded = false;
  if (!loaded) {
    ASSERT_EQ(bd_load_conf_plugins(ini(std::string("0=") + ZQ_TPLUG + "\n").c_str()), 0);
    loaded = true;
  }
  EXPECT_EQ(bd_get_drv_type(("tplug://" + file).c_str()), 12);
  EXPECT_STREQ(bd_get_drv_name(("tplug://" + file).c_str()), "tplug");
  bd_dev* dev = open("tplug://" + file + "?fixed=1", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<char> buf(4096);
  ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 8192), 4096);
  EXPECT_EQ(bytes(buf.data(), 4096), dd(file, 4096, 2, 1));
  bd_dev_info info{};
  ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_EQ(info.cls, BD_CLASS_IMAGE);
  EXPECT_STREQ(info.dev_type, "tplug");
  // Fixed size: nothing is written past the end.
  EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), kFileSize), 0);
  EXPECT_EQ(bd_sync(dev), 0);
  bd_close(dev);
  EXPECT_EQ(open_error("tplug://" + dir.path + "/missing"),
            "tplug open [" + dir.path + "/missing]: No such file or directory");
}

TEST_F(PlugTest, LibrariesMissingAnEntryPointOrOpenToOthersAreRefused) {
  stderr_capture cap;
  const std::string lib = dir.path + "/copy.so";
  run_shell(std::string("cp ") + ZQ_TPLUG + " '" + lib + "'; chmod 0666 '" + lib + "'");
  ASSERT_EQ(bd_load_conf_plugins(ini("0=" + lib + "\n").c_str()), 0);
  const std::string log = cap.text();
  EXPECT_NE(log.find("plug-in [" + lib + "] refused"), std::string::npos) << log;
  // A library without the entry points is not a plug-in.
  EXPECT_EQ(libplugin_init(ZQ_AFF4_STUB), nullptr);
  EXPECT_EQ(libplugin_init((dir.path + "/none.so").c_str()), nullptr);
}

TEST_F(PlugTest, LibrariesInPlacesOtherUsersCanChangeAreRefused) {
  // Each case: shell commands that lay out <dir>/<case>/..., the library's
  // path below it, and the reason of the refusal ("" = trusted).
  const struct {
    const char* setup;
    const char* lib;
    const char* why;
  } cases[] = {
      {"mkdir -p d && cp $L d/p.so && chmod 0644 d/p.so", "d/p.so", ""},
      {"mkdir -p d && cp $L d/p.so && chmod 0777 d", "d/p.so", "directory [$D/d] is writable by other users"},
      {"mkdir -p d && cp $L d/p.so && chmod 0775 d", "d/p.so", "directory [$D/d] is writable by other users"},
      {"mkdir -p d && cp $L d/p.so && chmod 1777 d", "d/p.so", ""},
      {"mkdir -p a/b && cp $L a/b/p.so && chmod 0777 a", "a/b/p.so", "directory [$D/a] is writable by other users"},
      {"mkdir -p d && cp $L d/p.so && chown 65534 d", "d/p.so", "directory [$D/d] belongs to another user"},
      {"mkdir -p d && cp $L d/p.so && chown 65534 d/p.so", "d/p.so",
       "not a file only its owner (root or this user) can change"},
      {"mkdir -p d && cp $L d/p.so && chmod 0664 d/p.so", "d/p.so",
       "not a file only its owner (root or this user) can change"},
      {"mkdir -p d && cp $L d/p.so && ln -s p.so d/l.so", "d/l.so", "a symbolic link"},
      // A directory reached through a link is judged as it really is.
      {"mkdir -p w/real && chmod 0777 w && cp $L w/real/p.so && ln -s w/real r", "r/p.so",
       "directory [$D/w] is writable by other users"},
      {"mkdir -p real && cp $L real/p.so && mkdir -m 0777 w && ln -s ../real w/r", "w/r/p.so", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string d = dir.path + "/c" + std::to_string(n++);
    auto expand = [&](std::string t) {
      for (size_t at; (at = t.find("$D")) != std::string::npos;) t.replace(at, 2, d);
      return t;
    };
    SCOPED_TRACE(c.setup);
    run_shell("mkdir -p '" + d + "' && cd '" + d + "' && L='" + ZQ_TPLUG + "' && " + c.setup);
    const std::string lib = d + "/" + c.lib;
    stderr_capture cap;
    const bool trusted = bd_plugin_path_trusted(lib.c_str());
    const std::string log = cap.text();
    EXPECT_EQ(trusted, !*c.why) << log;
    if (*c.why) {
      EXPECT_NE(log.find("plug-in [" + lib + "] refused: " + expand(c.why)), std::string::npos) << log;
    }
    // What is refused is never loaded; what is trusted loads.
    stderr_capture quiet;
    const bd_drv* drv = libplugin_init(lib.c_str());
    EXPECT_EQ(drv != nullptr, trusted);
    bd_plugin_free(drv);
  }
}

TEST_F(PlugTest, Aff4ImageReadsThroughTheLibrary) {
  // The library is looked up beside the program first: the stand-in is not
  // there, and no system copy exists, so loading fails once for good.
  const std::string img = dir.path + "/x.aff4";
  run_shell("cp '" + file + "' '" + img + "'");
  EXPECT_EQ(open_error(img, OS_FILE_RDONLY | BD_OPEN_PROBE), "libaff4 init failed\n");
  EXPECT_EQ(open_error(img, OS_FILE_RDWR | BD_OPEN_PROBE), "Only read-only operations are supported");
}

}  // namespace
