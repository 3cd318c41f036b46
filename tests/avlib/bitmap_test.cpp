/*
 * Tests copying pixels between a packed BGRA buffer, wrapped by avlib::TAVBitmap, and a
 * platform::Bitmap, in both directions. The copies must give an empty bitmap the buffer's size,
 * refuse a bitmap of a different size without touching either side, and copy row by row into and
 * out of rows padded past width * 4 bytes. Picture builds the input buffer and Memory reads a
 * bitmap back through Map/Unmap so the two can be compared byte for byte. The libraries are loaded
 * once for the suite before any test runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "avlib/avlib.h"

using platform::Bitmap;

namespace {

constexpr uint8_t kMarker = 0xA5;  // fills the spare bytes at padded row ends

class AVBitmap : public testing::Test {
 protected:
  static void SetUpTestSuite() { avlib::LoadAVLibraries(); }

  // A packed BGRA buffer whose every byte differs from its neighbours and the marker.
  static std::vector<uint8_t> Picture(int width, int height) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
    // Taking i modulo 251 gives bytes that step by one and repeat only every 251 bytes, so a
    // shifted or swapped row or pixel changes the result; a 4x3 picture holds 0 to 47.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
  }

  // The bitmap's memory, padding included, as one row after another.
  static std::vector<uint8_t> Memory(Bitmap& bitmap) {
    Bitmap::MapData data;
    if (!bitmap.Map(Bitmap::MapAccess::Read, data)) return {};
    // Copies pitch * Height bytes, so the spare bytes at each padded row end come along; a failed
    // Map returns an empty vector, which fails any comparison with a picture.
    std::vector<uint8_t> bytes(data.data, data.data + static_cast<size_t>(data.pitch) * bitmap.Height());
    bitmap.Unmap();
    return bytes;
  }
};

TEST_F(AVBitmap, EmptyBitmapIsResizedAndFilled) {
  std::vector<uint8_t> buffer = Picture(4, 3);
  avlib::TAVBitmap source(buffer.data(), 4, 3);
  // A zero-sized target is expected to take the source's 4x3 size rather than be refused.
  Bitmap bitmap(0, 0);  // empty
  source.CopyDataToBitmap(bitmap);
  ASSERT_EQ(bitmap.Width(), 4);
  ASSERT_EQ(bitmap.Height(), 3);
  EXPECT_EQ(Memory(bitmap), buffer);
  uint32_t firstPixel;
  // Reads the first pixel's four bytes in host byte order, the form Pixel returns a pixel in.
  std::memcpy(&firstPixel, buffer.data(), 4);
  EXPECT_EQ(bitmap.Pixel(0, 0), firstPixel);

  std::vector<uint8_t> back(buffer.size());
  // A temporary wrapper over a second buffer reads the bitmap back, so both copy directions are
  // checked against the same picture.
  avlib::TAVBitmap(back.data(), 4, 3).CopyDataFromBitmap(bitmap);
  EXPECT_EQ(back, buffer) << "round trip";
}

TEST_F(AVBitmap, WrongSizeIsRefusedAndLeavesBufferAlone) {
  struct Case {
    int width, height;
    const char* message;
  };
  // Width is checked before height; the height cases cover one row too few and one row too many.
  for (const Case& c : {Case{3, 3, "Bitmap Width incorrect"}, Case{4, 2, "Bitmap Height incorrect"},
                        Case{4, 4, "Bitmap Height incorrect"}}) {
    SCOPED_TRACE(c.message);
    Bitmap bitmap(c.width, c.height);
    std::vector<uint8_t> buffer = Picture(4, 3);
    const std::vector<uint8_t> before = buffer;
    avlib::TAVBitmap target(buffer.data(), 4, 3);
    try {
      target.CopyDataFromBitmap(bitmap);
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(bitmap.Width(), c.width) << "the bitmap is never resized";
    Bitmap::MapData data;
    // Map succeeding after the refusal shows the failed copy did not leave the bitmap mapped.
    EXPECT_TRUE(bitmap.Map(Bitmap::MapAccess::Read, data)) << "left unmapped";
  }
}

TEST_F(AVBitmap, PaddedRowsAreCopiedRowByRowBothWays) {
  // Each row holds 5 * 4 = 20 pixel bytes and 12 spare ones, so rows start 32 bytes apart.
  const int width = 5, height = 3, pitch = width * 4 + 12;
  Bitmap bitmap(width, height, pitch);
  Bitmap::MapData data;
  ASSERT_TRUE(bitmap.Map(Bitmap::MapAccess::Write, data));
  ASSERT_EQ(data.pitch, pitch);
  std::memset(data.data, kMarker, static_cast<size_t>(pitch) * height);
  bitmap.Unmap();

  std::vector<uint8_t> buffer = Picture(width, height);
  avlib::TAVBitmap(buffer.data(), width, height).CopyDataToBitmap(bitmap);
  const std::vector<uint8_t> memory = Memory(bitmap);
  ASSERT_EQ(memory.size(), static_cast<size_t>(pitch) * height);
  for (int y = 0; y < height; ++y) {
    // Row y starts at y * 32 in the bitmap but y * 20 in the packed buffer, e.g. row 2 at 64 and
    // 40.
    const uint8_t* row = memory.data() + y * pitch;
    EXPECT_EQ(std::memcmp(row, buffer.data() + y * width * 4, width * 4), 0) << "row " << y;
    for (int i = width * 4; i < pitch; ++i) EXPECT_EQ(row[i], kMarker) << "row " << y << " spare byte " << i;
  }

  // Back into a fresh buffer: the spare bytes must not leak in.
  std::vector<uint8_t> back(buffer.size(), 0);
  avlib::TAVBitmap(back.data(), width, height).CopyDataFromBitmap(bitmap);
  EXPECT_EQ(back, buffer);
}

TEST_F(AVBitmap, NothingIsCopiedWhenTheBitmapIsMapped) {
  std::vector<uint8_t> buffer = Picture(2, 2);
  Bitmap bitmap(2, 2);
  Bitmap::MapData data;
  ASSERT_TRUE(bitmap.Map(Bitmap::MapAccess::Read, data));
  // While the bitmap is mapped the copy is skipped, so the pixel keeps the zero the fresh bitmap
  // starts with.
  avlib::CopyBufferToBitmap(buffer.data(), bitmap, 2, 2);
  EXPECT_EQ(bitmap.Pixel(1, 1), 0u);
  bitmap.Unmap();
  avlib::CopyBufferToBitmap(buffer.data(), bitmap, 0, 2);  // nothing to copy
  EXPECT_EQ(bitmap.Pixel(1, 1), 0u);
}

}  // namespace
