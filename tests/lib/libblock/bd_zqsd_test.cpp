// The zqsd driver's probe: the schemes as the session reads them, exactly.
#include <gtest/gtest.h>

#include <string>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"

namespace {

TEST(BdZqsd, ProbeTakesItsSchemesExactly) {
  const struct {
    const char* name;
    int result;
  } cases[] = {
      {"zqp://h:1/dev/sda", 0}, {"zqps://h/dev/sda", 0}, {"zqp://", 0},
      // The session would not open these as written ("ZQPS" is not TLS).
      {"ZQP://h/dev/sda", 1}, {"Zqps://h/dev/sda", 1}, {"zqP://h/x", 1},
      {"zqp:/h/dev/sda", 1}, {"zqpx://h/x", 1}, {"/data/zqp://x", 1}, {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(bd_drv_zqsd.bdrv_probe(c.name, 1, nullptr), c.result) << c.name;
}

}  // namespace
