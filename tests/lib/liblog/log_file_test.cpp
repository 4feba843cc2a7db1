// The log file output and flog: lines byte for byte, the size cap, pruning
// and pcap log files read by tshark and capinfos.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log_name_shape.h"
#include "liblog/log_out.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "support/test_util.h"

namespace {

// 2026-12-14 13:05:09.123456789 UTC
void fixed_now(os_timespec* t) {
  t->sec = 1797253509;
  t->nsec = 123456789;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void* num(intptr_t v) { return reinterpret_cast<void*>(v); }

class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    log2_set_time_source(fixed_now);
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    lg_ = log2_new();
    ASSERT_NE(lg_, nullptr);
    log2_ioctl(lg_, LOG2_CTL_CONSOLE_ON, num(0), 0);
    log2_ioctl(lg_, LOG2_CTL_PREFIX, num(0), 0);
    ASSERT_EQ(os_thread_name_set("main"), 0);
    char name[128];
    tname_ = os_thread_name_get(name, sizeof name);
  }
  void TearDown() override {
    log2_exit(lg_);
    log2_set_time_source(nullptr);
  }
  // The line the file must hold for a message at a level.
  std::string want(const char* level, const std::string& text) const {
    char head[256];
    snprintf(head, sizeof head, "2026-12-14 13:05:09.123456 %-5s %d --- [%s] tg ", level, getpid(), tname_.c_str());
    return head + text;
  }
  void log(uint32_t level, const char* msg) { log2_printf(lg_, level, "tg", "a.cpp", 1, "fn", "%s", msg); }
  bool cmp_with(const std::string& path, const std::string& expected) {
    const std::string exp = path + ".expected";
    std::ofstream(exp, std::ios::binary) << expected;
    return run_shell("cmp '" + path + "' '" + exp + "' >/dev/null 2>&1 && echo same") == "same\n";
  }
  log2_ctx* lg_ = nullptr;
  temp_dir tmp_{"zq_logfile"};
  std::string dir_, tname_;
};

}  // namespace

TEST_F(LogFile, LinesByteForByteWithEveryLevelName) {
  const std::string p = dir_ + "/run.log";
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  log2_set_level(lg_, LOG2_VERB);
  const struct {
    uint32_t level;
    const char* name;
  } rows[] = {{LOG2_VERB, "VERB"}, {LOG2_DBG, "DEBUG"}, {LOG2_INFO, "INFO"}, {LOG2_NOTI, "NOTI"},
              {LOG2_WARN, "WARN"}, {LOG2_ERR, "ERROR"}, {LOG2_CRIT | LOG2_F_NOEXIT, "CRIT"}};
  std::string expected;
  for (const auto& r : rows) {
    log(r.level, "hello");
    expected += want(r.name, "hello\n");
  }
  // With the function prefix on, the file's text carries it too, but never
  // the console's time or thread prefixes.
  log2_ioctl(lg_, LOG2_CTL_PREFIX, num(LOG_PREFIX_FUNC | LOG_PREFIX_TIME | LOG_PREFIX_TID), 0);
  log(LOG2_INFO, "with func");
  expected += want("INFO", "fn(): with func\n");
  EXPECT_TRUE(cmp_with(p, expected)) << slurp(p);
  EXPECT_EQ(std::string(log_file_get_path(log2_get_file_out(lg_))), p);
  EXPECT_GE(log2_get_file_fd(lg_), 0);
}

TEST_F(LogFile, ModeWriteTruncatesAppendKeepsAndDeletedFileComesBack) {
  const std::string p = dir_ + "/m.log";
  std::ofstream(p) << "old line\n";
  log_file* out = log2_get_file_out(lg_);
  ASSERT_EQ(log_file_set_mode(out, "a"), 0);
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  log(LOG2_ERR, "one");
  EXPECT_TRUE(cmp_with(p, "old line\n" + want("ERROR", "one\n")));
  ASSERT_EQ(log_file_set_mode(out, "w"), 0);
  EXPECT_EQ(log_file_set_mode(out, "x"), -1);
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  log(LOG2_ERR, "two");
  EXPECT_TRUE(cmp_with(p, want("ERROR", "two\n")));
  ASSERT_EQ(unlink(p.c_str()), 0);
  log(LOG2_ERR, "three");
  EXPECT_TRUE(cmp_with(p, want("ERROR", "three\n")));
}

TEST_F(LogFile, NameWithVariableInDirectory) {
  setenv("ZQ_LOGT_USER", "alice", 1);
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_DIR, (dir_ + "/logs/deep").c_str(), 0), 0);
  ASSERT_EQ(log2_set_file(lg_, "run_${ZQ_LOGT_USER}.log"), 0);
  log(LOG2_ERR, "x");
  EXPECT_EQ(std::string(log_file_get_path(log2_get_file_out(lg_))), dir_ + "/logs/deep/run_alice.log");
  EXPECT_TRUE(cmp_with(dir_ + "/logs/deep/run_alice.log", want("ERROR", "x\n")));
}

// A name, an expanded name or a directory too long for a path is refused
// whole: cut, each would name another file (here keep.log, or the working
// directory's run.log), which is left as it was.
TEST_F(LogFile, NamesTooLongAreRefusedNotCut) {
  const std::string keep = dir_ + "/keep.log";
  std::ofstream(keep) << "precious\n";
  ASSERT_EQ(mkdir((dir_ + "/x").c_str(), 0755), 0);
  // dir_, "/", "./" runs (after one "x/../" where the count is odd) and
  // keep.log: 4095 characters that name keep.log.
  const size_t fixed = dir_.size() + 1 + strlen("keep.log");
  std::string mid = (4095 - fixed) % 2 ? "x/../" : "";
  while (fixed + mid.size() < 4095) mid += "./";
  const std::string as_given = dir_ + "/" + mid + "keep.log" + std::string(100, 'x');
  ASSERT_EQ(as_given.size(), 4195u);
  setenv("ZQ_LOGT_LONG", as_given.c_str(), 1);
  const char* cases[] = {"${ZQ_LOGT_LONG}", "$ZQ_LOGT_LONG"};
  for (const char* name : cases) {
    stderr_capture cap;
    EXPECT_EQ(log2_set_file(lg_, name), -1);
    log(LOG2_ERR, "x");
    EXPECT_NE(cap.text().find("warning: log: a log file name of 4195 characters is longer than the system takes"),
              std::string::npos)
        << cap.text();
  }
  EXPECT_EQ(log2_set_file(lg_, as_given.c_str()), -1);
  EXPECT_EQ(slurp(keep), "precious\n");
  // A directory that does not fit: a relative name opens nowhere, an
  // absolute one as ever.
  const std::string cwd = run_shell("pwd");
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const std::string long_dir = std::string(4200, 'd').insert(0, "/");
  EXPECT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_DIR, long_dir.c_str(), 0), -1);
  {
    stderr_capture cap;
    EXPECT_EQ(log2_set_file(lg_, "run.log"), -1);
    EXPECT_NE(cap.text().find("warning: log: the log directory's name is longer than the system takes"), std::string::npos)
        << cap.text();
  }
  log(LOG2_ERR, "x");
  EXPECT_NE(access((dir_ + "/run.log").c_str(), F_OK), 0);
  ASSERT_EQ(log2_set_file(lg_, (dir_ + "/abs.log").c_str()), 0);
  log(LOG2_ERR, "x");
  EXPECT_TRUE(cmp_with(dir_ + "/abs.log", want("ERROR", "x\n")));
  ASSERT_EQ(chdir(cwd.substr(0, cwd.size() - 1).c_str()), 0);
}

TEST_F(LogFile, CapKeepsTheNewestHalfFromALineStartAndRenamesIntoPlace) {
  const std::string p = dir_ + "/cap.log";
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_SIZE, num(100), 0), 0);
  EXPECT_EQ(log_file_get_size(log2_get_file_out(lg_)), 1024);  // never below 1024
  const std::string pad(100 - want("ERROR", "").size() - 5, 'x');
  int trims = 0;
  size_t last = 0;
  int held_fd = -1;
  std::string held_before;
  for (int i = 0; i < 60; ++i) {
    char msg[128];
    snprintf(msg, sizeof msg, "%s%04d", pad.c_str(), i);
    if (i == 30) {
      held_fd = open(p.c_str(), O_RDONLY);
      held_before = slurp(p);
    }
    log(LOG2_ERR, msg);
    const std::string data = slurp(p);
    ASSERT_EQ(want("ERROR", "").size() + strlen(msg) + 1, 100u);
    EXPECT_LE(data.size(), 1024u + 100u) << i;
    EXPECT_EQ(data.rfind(want("ERROR", ""), 0), 0u) << "a trimmed file starts with a whole line, " << i;
    EXPECT_EQ(data.size() % 100, 0u);
    EXPECT_NE(data.find(std::string(msg) + "\n"), std::string::npos);  // the newest line is always kept
    if (data.size() < last) ++trims;
    last = data.size();
  }
  EXPECT_GE(trims, 5);
  EXPECT_NE(access((p + ".tmp").c_str(), F_OK), 0);
  // The cut file is a new file renamed into place: a reader that held the
  // old one still sees it whole rather than rewritten under its feet.
  ASSERT_GE(held_fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(held_fd, &st), 0);
  EXPECT_GE(static_cast<size_t>(st.st_size), held_before.size());
  char first[16] = {};
  ASSERT_EQ(pread(held_fd, first, 10, 0), 10);
  EXPECT_EQ(std::string(first), "2026-12-14");
  close(held_fd);
}

// After each cap the file holds exactly the newest lines, in order, with
// none missing between them.
TEST_F(LogFile, CapKeepsExactlyTheNewestLines) {
  const std::string p = dir_ + "/newest.log";
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_SIZE, num(2048), 0), 0);
  for (int i = 0; i < 200; ++i) {
    char msg[64];
    snprintf(msg, sizeof msg, "n%05d %s", i, std::string(i % 37, 'q').c_str());
    log(LOG2_ERR, msg);
    std::istringstream in(slurp(p));
    std::vector<int> seen;
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find(" tg n");
      ASSERT_NE(at, std::string::npos) << l;
      seen.push_back(atoi(l.c_str() + at + 5));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), i);
    for (size_t k = 1; k < seen.size(); ++k) ASSERT_EQ(seen[k], seen[k - 1] + 1) << i;
  }
}

// The temporary file of the cap is made exclusively: a symbolic link
// planted where a fixed name would be is left alone, its target untouched,
// and the log keeps its mode and its group.
TEST_F(LogFile, CapNeverFollowsALinkAndKeepsTheMode) {
  const std::string p = dir_ + "/linked.log";
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious\n";
  ASSERT_EQ(symlink(victim.c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  // The group too, when this process may give it (root here).
  const gid_t group = geteuid() == 0 ? 4242 : getegid();
  ASSERT_EQ(chown(p.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_SIZE, num(1024), 0), 0);
  for (int i = 0; i < 40; ++i) log(LOG2_ERR, (std::string(90, 'z') + std::to_string(i)).c_str());
  EXPECT_EQ(slurp(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_LE(st.st_size, 1024 + 200);
  EXPECT_EQ(run_shell("cd '" + dir_ + "' && ls | grep -c 'linked.log.' || true"), "1\n");  // only the planted link
}

// Two writers on one log: when one caps (a new file renamed into place),
// the other's next line goes into the new file, not the deleted one.
TEST_F(LogFile, TwoWritersOnOneLogLoseNoNewestLine) {
  const std::string p = dir_ + "/shared.log";
  log2_ctx* other = log2_new();
  ASSERT_NE(other, nullptr);
  log2_ioctl(other, LOG2_CTL_CONSOLE_ON, num(0), 0);
  log2_ioctl(other, LOG2_CTL_PREFIX, num(0), 0);
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  log2_ioctl(lg_, LOG2_CTL_FILE_SIZE, num(1024), 0);
  ASSERT_EQ(log_file_set_mode(log2_get_file_out(other), "a"), 0);
  ASSERT_EQ(log2_set_file(other, p.c_str()), 0);
  log2_ioctl(other, LOG2_CTL_FILE_SIZE, num(1024), 0);
  for (int i = 0; i < 60; ++i) {
    const std::string a = std::string("A").append(std::to_string(i)).append(60, 'a');
    const std::string b = std::string("B").append(std::to_string(i)).append(60, 'b');
    log2_printf(lg_, LOG2_ERR, "tg", "a.cpp", 1, "fn", "%s", a.c_str());
    log2_printf(other, LOG2_ERR, "tg", "a.cpp", 1, "fn", "%s", b.c_str());
    const std::string d = slurp(p);
    EXPECT_NE(d.find(a + "\n"), std::string::npos) << i;
    EXPECT_NE(d.find(b + "\n"), std::string::npos) << i;
  }
  log2_exit(other);
}

// A key that cannot reach the file (no cipher hook) closes it: no line is
// written in the clear under a key.
TEST_F(LogFile, KeyThatCannotBeHonouredLeavesNothingInTheClear) {
  const std::string p = dir_ + "/secret.log";
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  EXPECT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_KEY, "k3y", 0), -1);
  log(LOG2_ERR, "confidential");
  EXPECT_EQ(slurp(p).find("confidential"), std::string::npos);
}

// Only what the name can have produced goes: a number variable stands for
// digits, so other programs' files beside the log (letters, links, FIFOs,
// directories) stay.
TEST_F(LogFile, PruningKeepsTheNewestByNameAndNeverTheOpenFile) {
  setenv("ZQ_LOGT_RUN", "0", 1);
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_DIR, dir_.c_str(), 0), 0);
  for (const char* n : {"run_1.log", "run_2.log", "run_3.log", "run_4.log", "run_a.log", "auth.log", "other.txt",
                        "run_.log", "run_5.log.1"})
    std::ofstream(dir_ + "/" + n) << n;
  ASSERT_EQ(mkdir((dir_ + "/run_11.log").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ + "/run_12.log").c_str(), 0644), 0);
  ASSERT_EQ(symlink("run_a.log", (dir_ + "/run_13.log").c_str()), 0);
  // The open file, run_0.log, is first by name.
  ASSERT_EQ(log2_set_file(lg_, "run_${ZQ_LOGT_RUN}.log"), 0);
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_NUM, num(3), 0), 0);
  EXPECT_EQ(run_shell("cd '" + dir_ + "' && ls | sort | tr '\\n' ' '"),
            "auth.log other.txt run_.log run_0.log run_11.log run_12.log run_13.log run_3.log run_4.log run_5.log.1 "
            "run_a.log ");
  log(LOG2_ERR, "still here");
  EXPECT_TRUE(cmp_with(dir_ + "/run_0.log", want("ERROR", "still here\n")));
  // A count of 1 or less prunes nothing.
  ASSERT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_NUM, num(1), 0), 0);
  EXPECT_EQ(access((dir_ + "/run_3.log").c_str(), F_OK), 0);
}

// Names a template can produce: a number stands for digits, a date for its
// digits and separators, any other value for itself.
TEST(LogName, TemplatesProduceOnlyTheirOwnNames) {
  setenv("ZQ_LOGT_PID", "4242", 1);
  setenv("ZQ_LOGT_DATE", "2026-12-15 16:42", 1);
  setenv("ZQ_LOGT_USER", "alice", 1);
  unsetenv("ZQ_LOGT_UNSET");
  const struct {
    const char* tmpl;
    const char* name;
    int want;
  } rows[] = {
      {"${ZQ_LOGT_PID}.log", "4242.log", 1},
      {"${ZQ_LOGT_PID}.log", "7.log", 1},
      {"$ZQ_LOGT_PID-x.log", "123456789-x.log", 1},
      {"${ZQ_LOGT_PID}.log", "auth.log", 0},
      {"${ZQ_LOGT_PID}.log", "kern.log", 0},
      {"${ZQ_LOGT_PID}.log", ".log", 0},
      {"${ZQ_LOGT_PID}.log", "12a.log", 0},
      {"${ZQ_LOGT_PID}.log", "-12.log", 0},
      {"${ZQ_LOGT_PID}.log", "12.log.1", 0},
      {"zq ${ZQ_LOGT_DATE}.txt", "zq 2025-01-02 03:04.txt", 1},
      {"zq ${ZQ_LOGT_DATE}.txt", "zq 2025_01_02 03:04.txt", 0},
      {"zq ${ZQ_LOGT_DATE}.txt", "zq 20250102 0304.txt", 0},
      {"zq ${ZQ_LOGT_DATE}.txt", "zq 2025-01-02.txt", 0},
      {"${ZQ_LOGT_USER}-${ZQ_LOGT_PID}.log", "alice-77.log", 1},
      {"${ZQ_LOGT_USER}-${ZQ_LOGT_PID}.log", "bob-77.log", 0},
      {"${ZQ_LOGT_PID}${ZQ_LOGT_PID}.log", "12.log", 1},
      {"${ZQ_LOGT_PID}${ZQ_LOGT_PID}.log", "1.log", 0},
      {"run.log", "run.log", 1},
      {"run*.log", "run1.log", 0},  // a glob character is the name's own
      {"run?.log", "run?.log", 1},
      {"${ZQ_LOGT_UNSET}.log", "x.log", 0},
      {"${ZQ_LOGT_UNSET}.log", "${ZQ_LOGT_UNSET}.log", 1},
      {"a\x01${ZQ_LOGT_PID}", "a\x01" "1", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(log_name_from_template(r.tmpl, r.name), r.want) << r.tmpl << " " << r.name;
}

// A link planted under the log's name is never followed: the log file is
// refused (one line on standard error) and the link's target is untouched,
// for text and pcap files alike.
TEST_F(LogFile, LinkUnderTheLogsNameIsRefused) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious\n";
  chmod(victim.c_str(), 0666);
  for (const std::string name : {"/planted.log", "/planted.pcap"}) {
    const std::string p = dir_ + name;
    ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
    for (const char* mode : {"w", "a"}) {
      ASSERT_EQ(log_file_set_mode(log2_get_file_out(lg_), mode), 0);
      stderr_capture cap;
      EXPECT_EQ(log2_set_file(lg_, p.c_str()), -1) << name;
      EXPECT_NE(cap.text().find("warning: log: [" + p +
                                "] is a symbolic link, not followed; file logging is off\n"),
                std::string::npos);
      log(LOG2_ERR, "into the link");
      EXPECT_EQ(slurp(victim), "precious\n") << name << " " << mode;
      EXPECT_STREQ(log_file_get_path(log2_get_file_out(lg_)), "");
    }
  }
}

// A log removed during the run and replaced by something that is not this
// user's own file (a FIFO, a second name of another file) is never
// reopened: one line says why, the call returns at once, and file logging
// stays off.
TEST_F(LogFile, FileReplacedDuringTheRunByAFifoOrALinkIsNotReopened) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious\n";
  for (const bool fifo : {true, false}) {
    const std::string p = dir_ + "/run.log";
    ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
    log(LOG2_ERR, "one");
    ASSERT_EQ(unlink(p.c_str()), 0);
    run_shell(fifo ? "mkfifo '" + p + "'" : "ln '" + victim + "' '" + p + "'");
    stderr_capture cap;
    log(LOG2_ERR, "two");  // a blocking open of the FIFO would never return
    log(LOG2_ERR, "three");
    const std::string why = fifo ? "is a FIFO, not a regular file" : "has more than one name (hard links)";
    EXPECT_EQ(cap.text(), "warning: log: [" + p + "] " + why + "; file logging is off\n");
    EXPECT_STREQ(log_file_get_path(log2_get_file_out(lg_)), "");
    EXPECT_EQ(slurp(victim), "precious\n");
    ASSERT_EQ(unlink(p.c_str()), 0);
  }
}

TEST_F(LogFile, KeyNeedsAnOpenFileAndACipherHook) {
  log_file* out = log2_get_file_out(lg_);
  EXPECT_EQ(log_file_set_key(out, "secret"), -1);  // no file open
  ASSERT_EQ(log2_set_file(lg_, (dir_ + "/k.log").c_str()), 0);
  EXPECT_EQ(log_file_set_key(out, "secret"), -1);  // no cipher hook installed
}

TEST_F(LogFile, PcapLogFileHoldsRecordsAndNoTextLines) {
  const std::string p = dir_ + "/rec.pcap";
  ASSERT_EQ(log2_set_file(lg_, p.c_str()), 0);
  for (int i = 0; i < 4; ++i) log2_printf(lg_, LOG2_ERR, "tg", "a.cpp", i, "fn", "record %d", i);
  log2_printf(lg_, LOG2_ERR, "bsv", "a.cpp", 9, "fn", "never a record");  // the tag "bsv" is not recorded
  log2_exit(lg_);
  lg_ = log2_new();
  EXPECT_EQ(run_shell("capinfos -T -r -c '" + p + "' | cut -f2"), "4\n");
  EXPECT_EQ(run_shell("capinfos -T -r -E '" + p + "' | cut -f2"), "user1\n");
  const std::string data = run_shell("tshark -r '" + p + "' -T fields -e data.data 2>/dev/null");
  EXPECT_NE(data.find(hex(std::string("record 3"))), std::string::npos) << data;
  EXPECT_EQ(data.find(hex(std::string("never"))), std::string::npos);
  EXPECT_EQ(slurp(p).find("ERROR"), std::string::npos);  // no text line
}

// Each logger's pcap file gets its own records only: the outputs are the
// logger's, not one process-wide slot the last opened file takes.
TEST_F(LogFile, TwoLoggersKeepTheirOwnPcapFiles) {
  log2_ctx* other = log2_new();
  ASSERT_NE(other, nullptr);
  log2_ioctl(other, LOG2_CTL_CONSOLE_ON, num(0), 0);
  const std::string a = dir_ + "/a.pcap", b = dir_ + "/b.pcap";
  ASSERT_EQ(log2_set_file(lg_, a.c_str()), 0);
  ASSERT_EQ(log2_set_file(other, b.c_str()), 0);
  for (int i = 0; i < 3; ++i) {
    log2_printf(lg_, LOG2_ERR, "tg", "a.cpp", 1, "fn", "first logger %d", i);
    log2_printf(other, LOG2_ERR, "tg", "a.cpp", 1, "fn", "second logger %d", i);
  }
  log2_exit(other);
  const std::string in_a = run_shell("tshark -r '" + a + "' -T fields -e data.data 2>/dev/null");
  const std::string in_b = run_shell("tshark -r '" + b + "' -T fields -e data.data 2>/dev/null");
  EXPECT_NE(in_a.find(hex(std::string("first logger 2"))), std::string::npos);
  EXPECT_EQ(in_a.find(hex(std::string("second logger"))), std::string::npos);
  EXPECT_NE(in_b.find(hex(std::string("second logger 2"))), std::string::npos);
  EXPECT_EQ(in_b.find(hex(std::string("first logger"))), std::string::npos);
}

// Changing the file while other threads log: the switch happens between
// lines, under the logger's lock (the sanitizers see any overlap).
TEST_F(LogFile, FileChangedWhileOtherThreadsLog) {
  ASSERT_EQ(log_file_set_mode(log2_get_file_out(lg_), "a"), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100000 && !stop.load(); ++i)
        log2_printf(lg_, LOG2_ERR, "tg", "a.cpp", 1, "fn", "writer %d line %d", t, i);
    });
  for (int i = 0; i < 40; ++i) {
    usleep(2000);
    const std::string p = dir_ + "/switch" + std::to_string(i % 4) + (i % 3 == 0 ? ".pcap" : ".log");
    EXPECT_EQ(log2_set_file(lg_, p.c_str()), 0);
    EXPECT_EQ(log2_ioctl(lg_, LOG2_CTL_FILE_SIZE, num(4096), 0), 0);
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_NE(run_shell("cat '" + dir_ + "'/switch*.log | grep -c ' line '"), "0\n");
}

TEST(Flog, TimePrefixCapAndNullObject) {
  temp_dir t("zq_flog");
  ASSERT_FALSE(t.path.empty());
  const std::string p = t.path + "/f.log";
  const flog_param prm{1024, 0};
  flog* f = flog_open(p.c_str(), &prm);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(flog_printf(f, "line %02d %s\n", i, std::string(80, 'y').c_str()), 0);
    const std::string d = slurp(p);
    EXPECT_LE(d.size(), 1024u + 90u);
    EXPECT_EQ(d.rfind("line ", 0), 0u);
  }
  EXPECT_EQ(flog_get_result(f), 0);
  EXPECT_EQ(flog_close(f), 0);
  const flog_param stamped{0, 1};
  f = flog_open((t.path + "/s.log").c_str(), &stamped);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(flog_write(f, "x\n", 2), 0);
  flog_close(f);
  const std::string s = slurp(t.path + "/s.log");
  EXPECT_EQ(run_shell("printf '%s' '" + s + "' | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} x$'"),
            "1\n");
  EXPECT_EQ(flog_write(nullptr, "x", 1), -1);
  EXPECT_EQ(flog_close(nullptr), -1);
}

// The log file's name is shown on the console as every value is: a line
// break or a tab in it (typed, or brought in by a variable) is shown by
// name, so the name never starts a console line of its own.
TEST_F(LogFile, NamesOnTheConsoleShowLineBreaksAndTabsByName) {
  const std::string forged = "2026-12-16 error: FORGED";
  setenv("ZQ_LOGT_BREAK", ("a\n" + forged + "\tb").c_str(), 1);
  unsetenv("ZQ_LOGT_UNSET_NAME");
  const std::string shown_break = "a\\n" + forged + "\\tb";
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious\n";
  const std::string link_refused = "] is a symbolic link, not followed; file logging is off\n";
  const struct {
    std::string name;   // as configured
    std::string plant;  // a link planted under this file name, or none
    std::string want;   // the console line
  } rows[] = {
      {dir_ + "/${ZQ_LOGT_BREAK}.log", dir_ + "/a\n" + forged + "\tb.log",
       "warning: log: [" + dir_ + "/" + shown_break + ".log" + link_refused},
      {dir_ + "/t\tab\n" + forged + ".log", dir_ + "/t\tab\n" + forged + ".log",
       "warning: log: [" + dir_ + "/t\\tab\\n" + forged + ".log" + link_refused},
      {dir_ + "/u\t${ZQ_LOGT_UNSET_NAME}\n" + forged + ".log", "",
       "warning: log: [" + dir_ + "/u\\t${ZQ_LOGT_UNSET_NAME}\\n" + forged +
           ".log] the variable [ZQ_LOGT_UNSET_NAME] is not set; the name is used as written\n"},
  };
  for (const auto& r : rows) {
    if (!r.plant.empty()) {
      ASSERT_EQ(symlink(victim.c_str(), r.plant.c_str()), 0);
    }
    stderr_capture cap;
    log2_set_file(lg_, r.name.c_str());
    const std::string got = cap.text();
    EXPECT_NE(got.find(r.want), std::string::npos) << got;
    // Every console line is one of the program's own: a warning, or a
    // line of the logger that this test runs without (its time first).
    std::istringstream lines(got);
    for (std::string l; std::getline(lines, l);)
      EXPECT_TRUE(l.rfind("warning: log: [", 0) == 0 || l.rfind("13:05:09 ", 0) == 0) << l;
    EXPECT_EQ(got.find('\t'), std::string::npos) << got;
    EXPECT_EQ(slurp(victim), "precious\n");
  }
  unsetenv("ZQ_LOGT_BREAK");
}
