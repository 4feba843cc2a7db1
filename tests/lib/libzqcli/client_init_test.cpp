#include "libzqcli/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/test_util.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// zq_conf_init runs once per process: each case runs in a child of its own,
// in `cwd`, and reports the client file it chose.
std::string init_in_child(const std::string& cwd, const char* env_dir) {
  const std::string out = cwd + "/.chosen";
  const pid_t pid = fork();
  if (pid == 0) {
    if (env_dir) setenv("ZQ_ENV_CONF_DIR", env_dir, 1);
    else unsetenv("ZQ_ENV_CONF_DIR");
    if (chdir(cwd.c_str()) != 0) _exit(2);
    const int rc = zq_conf_init();
    std::ofstream(out) << rc << ":" << zq_conf_client_file();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(out.c_str());
  return got;
}

TEST(ClientInit, DirectoryOrderAndTrust) {
  temp_dir env_dir, cwd;
  const std::string cwd_file = cwd.path + "/zq_client.ini";
  write_file(env_dir.path + "/zq_client.ini", "");
  write_file(cwd_file, "");
  chmod(cwd_file.c_str(), 0600);
  EXPECT_EQ(init_in_child(cwd.path, env_dir.path.c_str()), "0:" + env_dir.path + "/zq_client.ini");
  EXPECT_EQ(init_in_child(cwd.path, "/nowhere"), "0:" + cwd_file);
  EXPECT_EQ(init_in_child(cwd.path, nullptr), "0:" + cwd_file);
  // Someone else could have put it there, or may change it: not taken.
  chmod(cwd_file.c_str(), 0602);
  EXPECT_EQ(init_in_child(cwd.path, nullptr), "-1:");
  chmod(cwd_file.c_str(), 0620);
  EXPECT_EQ(init_in_child(cwd.path, nullptr), "-1:");
  chmod(cwd_file.c_str(), 0644);
  ASSERT_EQ(chown(cwd_file.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(init_in_child(cwd.path, nullptr), "-1:");
  unlink(cwd_file.c_str());
  EXPECT_EQ(init_in_child(cwd.path, nullptr), "-1:");
}

}  // namespace
