// The library leaves starting Winsock to its host; every Windows test
// program does so before its first test, as a host would.
#include <gtest/gtest.h>
#include <winsock2.h>

namespace {

class Winsock : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

[[maybe_unused]] ::testing::Environment *const g_winsock =
    ::testing::AddGlobalTestEnvironment(new Winsock);

}  // namespace
