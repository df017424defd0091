#include <gtest/gtest.h>

#include "box.h"
#include "lumatuner.h"

namespace {

TEST(Discover, FindsOneBoxByAddress) {
  lumabox::Box box;
  ASSERT_TRUE(box.start());
  lumatuner_found_device_t found[4];
  int n = lumatuner_discover_find_devices_custom(box.ip(), DEVICE_TYPE_ANY,
                                                 DEVICE_ID_ANY, found, 4);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(found[0].ip_addr, box.ip());
  EXPECT_EQ(found[0].device_id, box.device_id());
  EXPECT_EQ(found[0].device_type, box.device_type());
  EXPECT_EQ(lumatuner_discover_validate_device_id(found[0].device_id), 1);
}

}  // namespace
