/*
 * Tests the lazy library loader: a descriptor names a shared library, the package to suggest, and
 * a list of symbols with a slot table to fill. A load fills the table once and reports a missing
 * library through the error record. A bind fetches a slot, loading first if needed, and exits the
 * process when the library is absent.
 */
#include "libpal/os/os_dl_lazy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "libpal/comm/verr.h"

namespace {

TEST(DlLazy, LoadFillsTheTableFromTheLibrary) {
  static const char* const names[] = {"zlibVersion", "no_such_function_in_zlib"};
  void* table[2] = {nullptr, nullptr};
  // The descriptor starts unloaded, with all slots null.
  os_dl_lazy lib{"libz.so.1", "zlib1g", names, table, 2, 0, nullptr};
  errp_rec err{};
  ASSERT_EQ(os_dl_lazy_load(&lib, &err), 0);
  EXPECT_EQ(lib.loaded, 1);
  ASSERT_NE(table[0], nullptr);
  auto version = reinterpret_cast<const char* (*)()>(table[0]);
  EXPECT_STREQ(version(), zlibVersion());
  // A function the installed version lacks gets a slot that stops with a
  // message, never a null jump.
  EXPECT_NE(table[1], nullptr);
  // Loaded once: a second call keeps the table.
  void* first = table[0];
  EXPECT_EQ(os_dl_lazy_load(&lib, &err), 0);
  EXPECT_EQ(table[0], first);
  // Binding slot 0 on a loaded descriptor returns the pointer already in the table.
  EXPECT_EQ(os_dl_lazy_bind(&lib, 0), first);
}

TEST(DlLazy, AMissingLibraryNamesItsPackage) {
  static const char* const names[] = {"f"};
  void* table[1] = {nullptr};
  struct Case {
    const char* package;
    const char* want;
  };
  // With a package, the message suggests installing it. With an empty package, the suggestion is
  // dropped and a colon follows the library name.
  for (const Case& c : {Case{"libzq-missing9", "cannot load libzq_missing.so.9 (install the Debian package libzq-missing9)"},
                        Case{"", "cannot load libzq_missing.so.9: "}}) {
    os_dl_lazy lib{"libzq_missing.so.9", c.package, names, table, 1, 0, nullptr};
    errp_rec err{};
    EXPECT_EQ(os_dl_lazy_load(&lib, &err), -1);
    // A failed load leaves the descriptor unloaded and the table untouched.
    EXPECT_EQ(lib.loaded, 0);
    EXPECT_EQ(table[0], nullptr);
    EXPECT_NE(std::string(errp_str(&err)).find(c.want), std::string::npos) << errp_str(&err);
  }
}

TEST(DlLazyDeathTest, AFirstCallWithoutTheLibraryStopsWithTheMessage) {
  static const char* const names[] = {"f"};
  void* table[1] = {nullptr};
  os_dl_lazy lib{"libzq_missing.so.9", "libzq-missing9", names, table, 1, 0, nullptr};
  // Binding with the library missing exits the process with status 127, and the message carries
  // the install hint.
  EXPECT_EXIT(os_dl_lazy_bind(&lib, 0), testing::ExitedWithCode(127),
              "install the Debian package libzq-missing9");
}

}  // namespace
