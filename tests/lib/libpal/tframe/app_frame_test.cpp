/*
 * Tests of the application frame, each case run in a child process through run_child and judged by
 * that child's exit code, stdout and stderr. A child fills the global g_app with the program
 * identity and hooks, then calls app_opt_init, which runs the option hook and then loads settings,
 * the log level, the banner and the mode steps. Some modes end the process inside app_opt_init, so
 * the child's own return value only shows when init returns. Hooks are captureless lambdas, so any
 * data they read sits in statics.
 */
#include "libpal/tframe/app_frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../child_proc.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_opt.h"
#include "support/test_util.h"

namespace {

// Every child that calls app_opt_init or app_baner sets these first. Single tests then overwrite
// one field afterwards, as the missing-name test does with app_name.
void fill_program_fields() {
  g_app.app_name = "zqdd";
  g_app.app_ver = "1.7.7.0";
  g_app.app_ver_date = "2025-11-27";
  g_app.app_desc = "convert and copy a file";
  g_app.app_conf_file = "zq_frame_test.ini";
}

}  // namespace

TEST(AppFrame, InitWithoutOptionHookPrintsNothing) {
  const child_result r = run_child([] {
    fill_program_fields();
    log2_set_level(nullptr, LOG2_NOTI);
    // The arguments are writable arrays because argv is char*. The space inside "if=a b" makes the
    // joined command line quote it, and each argument is followed by one space.
    char a0[] = "zqdd", a1[] = "if=a b", a2[] = "of=c";
    char* argv[] = {a0, a1, a2, nullptr};
    app_opt_init(3, argv);
    // With no option hook set, the level chosen before init must survive it unchanged.
    if (log2_get_level(nullptr) != LOG2_NOTI) return 1;
    if (std::string(g_app.cmdline) != "zqdd \"if=a b\" of=c ") return 2;
    char name[64];
    os_thread_name_get(name, sizeof name);
    // rfind with position 0 is a starts-with test on the main thread's name.
    if (std::string(name).rfind("main_", 0) != 0) return 3;
    // Both values are set by app_opt_init, and the parent parses them as two lines.
    printf("%s\n%s\n", getenv("proc_start_time"), getenv("pid"));
    fflush(stdout);
    app_opt_exit(0);
    return 0;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the two environment values the test itself printed.
  const size_t nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string stamp = r.out.substr(0, nl);
  const std::string pid = chomp(r.out.substr(nl + 1));
  // 14 characters match the %Y%m%d%H%M%S format that the Python line parses.
  EXPECT_EQ(stamp.size(), 14u);
  // Python turns the stamp into local time and prints the seconds since then, which must fall
  // within 0 to 600.
  const long long age =
      std::stoll(run_python("import datetime,time\nprint(int(time.time() - datetime.datetime.strptime('" +
                            stamp + "', '%Y%m%d%H%M%S').timestamp()))"));
  EXPECT_GE(age, 0);
  EXPECT_LE(age, 600);
  EXPECT_GT(std::stoi(pid), 0);
}

TEST(AppFrame, BannerPrintedOrOnlyLogged) {
  struct banner_case {
    int daemon, quiet;
    bool printed, logged;
  };
  // The first case runs in the foreground without quiet: the banner and the notice line go to
  // stdout and are not logged. The second is daemon plus quiet: stdout stays empty and the banner
  // reaches stderr through the log at debug level.
  for (const auto& c : {banner_case{0, 0, true, false}, banner_case{1, 1, false, true}}) {
    const child_result r = run_child([&] {
      fill_program_fields();
      g_app.app_notice = "second line";
      pl_init();
      log2_set_level(nullptr, LOG2_DBG);
      g_app_opt.daemon = c.daemon;
      g_app_opt.quiet = c.quiet;
      return app_baner();
    });
    const std::string banner =
        "zqdd-linux-" + std::string(py_machine()) + " v1.7.7.0 (2025-11-27) - convert and copy a file";
    EXPECT_EQ(r.out, c.printed ? banner + "\nsecond line\n" : "");
    EXPECT_EQ(has(r.err, banner + "\n"), c.logged) << r.err;
  }
}

TEST(AppFrame, ConfigurationNeverComesFromTheWorkingDirectory) {
  temp_dir tmp("zq_frame");
  ASSERT_FALSE(tmp.path.empty());
  const char* dir = tmp.path.c_str();
  const std::string in_cwd = tmp.path + "/zq_frame_test.ini";
  // The file is written into the directory that the child makes its working directory.
  std::ofstream(in_cwd) << "[log]\nlevel=verb\n";
  // A file of the same name in the working directory is ignored; the same
  // file named explicitly is read (its level, verb, applies).
  static std::string explicit_conf;
  for (const std::string& conf : {std::string(), in_cwd}) {
    SCOPED_TRACE(conf);
    explicit_conf = conf;
    const child_result r = run_child([&] {
      if (chdir(dir) != 0) return 2;
      fill_program_fields();
      g_app.opt_proc = [](int, char**) {
        g_app_opt.quiet = 1;
        if (!explicit_conf.empty()) g_app_opt.conf_file = os_strdup(explicit_conf.c_str());
        return 0;
      };
      // It prints the path that app_opt_init picked, so the parent can see where the settings came
      // from.
      g_app.conf_proc = [](const char* path) { return printf("%s\n", path); };
      app_opt_init(0, nullptr);
      printf("%d\n", log2_get_level(nullptr));
      return 0;
    });
    EXPECT_EQ(r.code(), 0) << r.err;
    // With no explicit file, the path is the executable's directory and the level stays 6. With
    // the explicit file, that path is printed and level 8 applies.
    EXPECT_EQ(r.out, conf.empty() ? py_exe_dir() + "zq_frame_test.ini\n6\n" : conf + "\n8\n");
  }
}

// A settings file another user could change drives nothing: its level is
// not applied, and one line says why.
TEST(AppFrame, SettingsFileOthersCanChangeIsNotUsed) {
  temp_dir tmp("zq_frame");
  ASSERT_FALSE(tmp.path.empty());
  static std::string conf;
  conf = tmp.path + "/open.ini";
  std::ofstream(conf) << "[log]\nlevel=verb\n";
  // Mode 0666 lets any user write the file, which is what makes it refused.
  ASSERT_EQ(chmod(conf.c_str(), 0666), 0);
  const child_result r = run_child([] {
    fill_program_fields();
    g_app.opt_proc = [](int, char**) {
      g_app_opt.quiet = 1;
      g_app_opt.conf_file = os_strdup(conf.c_str());
      return 0;
    };
    app_opt_init(0, nullptr);
    printf("%d\n", log2_get_level(nullptr));
    return 0;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "6\n");
  EXPECT_TRUE(has(r.err, "settings file [" + conf +
                             "] refused: not a file only its owner (root or this user) can change; none of it is used"))
      << r.err;
}

TEST(AppFrame, RelativeDumpDirectoryIsJoinedToTheExecutableDirectory) {
  // Only a root process reaches the dump-directory step, so the test is skipped for anyone else.
  if (geteuid() != 0) GTEST_SKIP() << "only a root process sets a dump directory";
  // The joined directory does not exist, so it is refused before anything
  // system-wide is written.
  const child_result r = run_child([] {
    fill_program_fields();
    g_app.opt_proc = [](int, char**) {
      g_app_opt.quiet = 1;
      // The name is relative, and the expected message shows it joined to py_exe_dir().
      g_app_opt.dump_dir = os_strdup("zq_no_such_dump");
      return 0;
    };
    app_opt_init(0, nullptr);
    return 0;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_TRUE(has(r.err, "dump directory [" + py_exe_dir() + "zq_no_such_dump] refused")) << r.err;
}

TEST(AppFrame, SettingsStepEndsTheProcessInItsModes) {
  struct mode_case {
    const char* name;
    int (*opt)(int, char**);
    int code;
    const char* out;
    const char* err;
  };
  // Each case sets its mode flags inside the option hook. The expected exit code is the one
  // app_opt_init ends the process with, and 254 is what a failed frame assertion gives.
  const mode_case cases[] = {
      {"dump with hook",
       [](int, char**) {
         g_app_opt.quiet = g_app_opt.conf_dump = 1;
         g_app.conf_dump_proc = [] { return os_strdup("k=v\n"); };
         return 0;
       },
       0, "k=v\n", ""},
      {"dump without hook",
       [](int, char**) {
         g_app_opt.quiet = g_app_opt.conf_dump = 1;
         return 0;
       },
       0, "", "g_app.conf_dump_proc = NULL!"},
      {"stdio loop",
       [](int, char**) {
         g_app_opt.quiet = 1;
         // The loop value reaches the hook as its mode argument, which gives "loop 5".
         g_app_opt.stdio_loop = 5;
         g_app.shell_stdio_loop = [](int mode) { return printf("loop %d\n", mode); };
         return 0;
       },
       0, "loop 5\n", ""},
      {"failed check",
       [](int, char**) {
         g_app_opt.quiet = 1;
         // A negative check result ends the process with code 1 and no output.
         g_app.check_proc = [] { return -1; };
         return 0;
       },
       1, "", ""},
      {"missing stdio hook",
       [](int, char**) {
         g_app_opt.quiet = 1;
         g_app_opt.stdio_loop = 1;
         return 0;
       },
       254, "", "expr[g_app.shell_stdio_loop!=NULL]: assert failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const child_result r = run_child([&] {
      fill_program_fields();
      g_app.opt_proc = c.opt;
      app_opt_init(0, nullptr);
      // 9 would only be seen if app_opt_init returned, and no case expects it.
      return 9;
    });
    EXPECT_EQ(r.code(), c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
  }
}

TEST(AppFrame, MissingProgramNameIsAHardAssertion) {
  const child_result r = run_child([] {
    fill_program_fields();
    // It is cleared after the fill, so the name assertion inside init fires.
    g_app.app_name = nullptr;
    g_app.opt_proc = [](int, char**) { return 0; };
    app_opt_init(0, nullptr);
    return 0;
  });
  EXPECT_EQ(r.code(), 254);
  EXPECT_TRUE(has(r.err, "expr[g_app.app_name!=NULL]: assert failed")) << r.err;
}

TEST(AppFrame, ExitCallsTheExitHookOnceAndClearsTheOptions) {
  const child_result r = run_child([] {
    static int calls = 0, seen = -1;
    g_app.exit_proc = [](int status) {
      ++calls;
      seen = status;
      return 0;
    };
    app_opt_init(0, nullptr);
    g_app_opt.log_file = os_strdup("x.log");
    g_app_opt.quiet = 1;
    // The second exit must not call the hook again, and the first must already have cleared
    // log_file and quiet.
    app_opt_exit(3);
    app_opt_exit(4);
    if (g_app_opt.log_file || g_app_opt.quiet) return 1;
    return calls == 1 && seen == 3 ? 0 : 2;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
}

TEST(AppFrame, SettingsStepAppliesHeldOptions) {
  const child_result r = run_child([] {
    fill_program_fields();
    static int number = 0;
    static char* text = nullptr;
    // The table ends with an empty entry. "TEXT=hello" still reaches the "text" entry, so key
    // matching ignores case here.
    static os_opt table[] = {{"number", &number, OS_OPT_INT, nullptr}, {"text", &text, 0, nullptr}, {}};
    app_opt_init(0, nullptr);
    if (os_opt_kv_get(table, "number=42") != 0 || os_opt_kv_get(table, "TEXT=hello") != 0) return 1;
    // app_opt_set copies each held value into its target and frees the held copy.
    g_app_opt.opts = table;
    if (app_opt_set() != 0) return 2;
    if (number != 42 || !text || std::string(text) != "hello") return 3;
    if (table[0].held || table[1].held) return 4;  // the held copies are freed
    // text now holds its own allocation, which the test frees.
    os_free(text);
    app_opt_exit(0);
    return 0;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
}
