/*
 * Checks platform::Bitmap's sizing, row pitch and mapping. A bitmap can be mapped only while it
 * has a non-zero size, and only once at a time until Unmap. Its memory holds 4-byte BGRA pixels,
 * with rows pitch bytes apart.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

using platform::Bitmap;

TEST(Bitmap, SizeAndPitch) {
  struct Case {
    int width, height, pitch;  // pitch 0: a plain bitmap
    int expectedPitch;
  };
  // A plain 3-wide bitmap gets 3*4 = 12 bytes a row, and a given pitch of 32 is kept. A pitch of 8
  // is below the 7*4 = 28 bytes a 7-wide row needs, so the map reports 28.
  for (const Case& c : {Case{3, 2, 0, 12}, Case{5, 4, 5 * 4 + 12, 32}, Case{7, 1, 8, 28}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pitch " << c.pitch);
    Bitmap bitmap = c.pitch ? Bitmap(c.width, c.height, c.pitch) : Bitmap(c.width, c.height);
    EXPECT_EQ(bitmap.Width(), c.width);
    EXPECT_EQ(bitmap.Height(), c.height);
    Bitmap::MapData data;
    ASSERT_TRUE(bitmap.Map(Bitmap::MapAccess::Read, data));
    EXPECT_NE(data.data, nullptr);
    EXPECT_EQ(data.pitch, c.expectedPitch);
    Bitmap::MapData again;
    EXPECT_FALSE(bitmap.Map(Bitmap::MapAccess::Write, again)) << "already mapped";
    bitmap.Unmap();
    EXPECT_TRUE(bitmap.Map(Bitmap::MapAccess::Write, again)) << "mappable again after Unmap";
    bitmap.Unmap();
  }
}

TEST(Bitmap, EmptyUntilSizedAndSetSize) {
  Bitmap bitmap(0, 0);  // empty
  Bitmap::MapData data;
  EXPECT_EQ(bitmap.Width(), 0);
  EXPECT_EQ(bitmap.Height(), 0);
  EXPECT_FALSE(bitmap.Map(Bitmap::MapAccess::Read, data));

  bitmap.SetSize(6, 3);
  EXPECT_EQ(bitmap.Width(), 6);
  EXPECT_EQ(bitmap.Height(), 3);
  ASSERT_TRUE(bitmap.Map(Bitmap::MapAccess::Read, data));
  // 6 pixels of 4 bytes make the 24-byte pitch.
  EXPECT_EQ(data.pitch, 24);
  bitmap.Unmap();

  bitmap.SetSize(0, 3);
  EXPECT_EQ(bitmap.Width(), 0);
  EXPECT_FALSE(bitmap.Map(Bitmap::MapAccess::Read, data)) << "empty again";
}

TEST(Bitmap, MemoryIsBgraRowsPitchApart) {
  Bitmap bitmap(2, 2, 2 * 4 + 4);
  Bitmap::MapData data;
  ASSERT_TRUE(bitmap.Map(Bitmap::MapAccess::Write, data));
  const uint8_t bottomRight[4] = {0x11, 0x22, 0x33, 0x44};  // B, G, R, A
  // With a pitch of 12, row 1 starts at byte 12 and its pixel 1 at byte 16, past row 0's 4 padding
  // bytes.
  std::memcpy(data.data + data.pitch + 4, bottomRight, 4);
  bitmap.Unmap();
  // Pixel packs the bytes as 0xAARRGGBB, so the blue byte stored first lands lowest.
  EXPECT_EQ(bitmap.Pixel(1, 1), 0x44332211u);
  // Pixels never written read as zero.
  EXPECT_EQ(bitmap.Pixel(0, 1), 0u);
  EXPECT_EQ(bitmap.Pixel(1, 0), 0u);
}
