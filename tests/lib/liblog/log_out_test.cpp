// The table of output kinds: the program's start registers the record, UDP
// record and pcap kinds; without a kind its setting fails aloud.
#include "liblog/log_out.h"

#include <gtest/gtest.h>

#include <string>

#include "liblog/log2.h"
#include "support/test_util.h"

TEST(LogOutKinds, TheProgramsStartRegistersEveryKind) {
  for (log_out_id id : {LOG_OUT_RECORD, LOG_OUT_UDP, LOG_OUT_PCAP}) EXPECT_NE(log_out_get(id), nullptr) << id;
  EXPECT_EQ(log_out_get(LOG_OUT_KINDS), nullptr);
  EXPECT_EQ(log_out_register(LOG_OUT_KINDS, nullptr), -1);
}

TEST(LogOutKinds, AKindNobodyRegisteredFailsAloud) {
  temp_dir dir("zq_logout");
  const log_out_kind* pcap = log_out_get(LOG_OUT_PCAP);
  const log_out_kind* udp = log_out_get(LOG_OUT_UDP);
  log_out_register(LOG_OUT_PCAP, nullptr);
  log_out_register(LOG_OUT_UDP, nullptr);
  log2_ctx* lg = log2_new();
  ASSERT_NE(lg, nullptr);
  stderr_capture cap;
  EXPECT_EQ(log2_set_file(lg, (dir.path + "/rec.pcap").c_str()), -1);
  EXPECT_EQ(log2_ioctl(lg, LOG2_CTL_BSV_URL, "udp://127.0.0.1:9", 0), -1);
  const std::string text = cap.text();
  log_out_register(LOG_OUT_PCAP, pcap);
  log_out_register(LOG_OUT_UDP, udp);
  EXPECT_NE(
      text.find("warning: log: no pcap output in this program; [" + dir.path + "/rec.pcap] not opened\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("log: no record output in this program; bsvlog not set\n"), std::string::npos) << text;
  // Registered again, the same settings work.
  EXPECT_EQ(log2_set_file(lg, (dir.path + "/rec.pcap").c_str()), 0);
  EXPECT_EQ(log2_ioctl(lg, LOG2_CTL_BSV_URL, "udp://127.0.0.1:9", 0), 0);
  log2_exit(lg);
}
