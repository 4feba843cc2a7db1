#include "libpal/os/os_connect_each.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libpal/network/ipaddr.h"

namespace {
// Addresses 10.0.0.1, 10.0.0.2, ...; a scripted attempt answers for each
// the step the case gives and notes which it was asked and with what time.
struct script {
  explicit script(std::vector<int> s, int sleep = 0) : steps(std::move(s)), sleep_ms(sleep) {}
  std::vector<int> steps;
  int sleep_ms;
  std::vector<std::string> tried;
  std::vector<int> left;
};

int scripted(const os_ipaddr* addr, int left_ms, void* user) {
  auto* s = static_cast<script*>(user);
  char text[OS_IPADDR_CSTR_MAXN];
  s->tried.push_back(os_ipaddr_ip_cstr(addr, text, sizeof text));
  s->left.push_back(left_ms);
  if (s->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s->sleep_ms));
  return s->steps[s->tried.size() - 1];
}

std::vector<os_ipaddr> addresses(int n) {
  std::vector<os_ipaddr> a(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    os_ipaddr_set(&a[i], ("10.0.0." + std::to_string(i + 1)).c_str(), 80, OS_AF_IPV4);
  return a;
}
}  // namespace

TEST(OsConnectEach, TriesInOrderUntilOneConnectsOrTheConnectMustEnd) {
  constexpr int D = OS_CONNECT_DONE, N = OS_CONNECT_NEXT, S = OS_CONNECT_STOP;
  const struct {
    std::vector<int> steps;
    int result;
    size_t tried;
  } cases[] = {
      {{D, N, N}, 0, 1},  // the first answer connects: nothing more is tried
      {{N, D, N}, 1, 2},  // refused, then connected
      {{N, N, D}, 2, 3},
      {{N, N, N}, -1, 3},  // none connects: every one was tried, the last one's error stands
      {{S, D, D}, -1, 1},  // time-out or abort: the rest is not tried
      {{N, S, D}, -1, 2},
  };
  for (const auto& c : cases) {
    auto a = addresses(static_cast<int>(c.steps.size()));
    script s(c.steps);
    EXPECT_EQ(os_connect_each(a.data(), static_cast<int>(a.size()), 1000, scripted, &s), c.result);
    ASSERT_EQ(s.tried.size(), c.tried);
    for (size_t i = 0; i < c.tried; ++i) EXPECT_EQ(s.tried[i], "10.0.0." + std::to_string(i + 1));
  }
  script none({});
  EXPECT_EQ(os_connect_each(addresses(1).data(), 0, 1000, scripted, &none), -1);
  EXPECT_TRUE(none.tried.empty());
}

TEST(OsConnectEach, LaterAddressesGetWhatTheEarlierOnesLeftOfTheTimeOut) {
  auto a = addresses(3);
  script s({OS_CONNECT_NEXT, OS_CONNECT_NEXT, OS_CONNECT_NEXT}, 300);
  EXPECT_EQ(os_connect_each(a.data(), 3, 600, scripted, &s), -1);
  ASSERT_EQ(s.left.size(), 3u);
  EXPECT_LE(s.left[0], 600);
  EXPECT_GT(s.left[0], 300);
  EXPECT_LE(s.left[1], 300);  // at least 300 ms were spent on the first
  EXPECT_EQ(s.left[2], 0);    // all of it gone: an attempt that can only connect at once
  // Without a time-out every attempt is told so.
  script unlimited({OS_CONNECT_NEXT, OS_CONNECT_NEXT});
  EXPECT_EQ(os_connect_each(a.data(), 2, -1, scripted, &unlimited), -1);
  EXPECT_EQ(unlimited.left, (std::vector<int>{-1, -1}));
}
