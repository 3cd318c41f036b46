/*
 * Checks that platform::StringList splits text with mixed line breaks into lines and reads and
 * edits name=value lines with case-insensitive names. Also checks that platform::Format formats
 * like printf, even for a 5000-character result.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

TEST(StringList, TextFormAndNameValueAccess) {
  platform::StringList list;
  // \r\n, \n and a lone \r each end a line, giving four lines. "last=" has the name last and an
  // empty value.
  list.SetText("a=1\r\nB=two\nplain\rlast=");
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[2], "plain");
  EXPECT_EQ(list.Value("b"), "two") << "names match without case";
  EXPECT_EQ(list.Name(0), "a");
  EXPECT_EQ(list.ValueFromIndex(1), "two");
  EXPECT_EQ(list.IndexOfName("plain"), -1) << "a line without '=' has no name";
  EXPECT_EQ(list.Value("missing"), "");

  list.SetValue("A", "3");
  EXPECT_EQ(list[0], "A=3");
  list.SetValue("new", "x y");
  // Setting an empty value removes the line named b. The Text below shows this, along with the new
  // name appended at the end and every line ending in \r\n.
  list.SetValue("b", "");
  EXPECT_EQ(list.Text(), "A=3\r\nplain\r\nlast=\r\nnew=x y\r\n");

  platform::StringList copy;
  copy.Assign(list);
  EXPECT_EQ(copy.Lines(), list.Lines());
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
  EXPECT_EQ(copy.Text(), "");
}

TEST(Format, FormatsLikePrintf) {
  EXPECT_EQ(platform::Format("audio size %d", 4096), "audio size 4096");
  EXPECT_EQ(platform::Format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}
