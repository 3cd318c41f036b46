// OnProgress follows every fifth progress report of the process, and a
// handler's failure is shown to the user without ending anything. A program
// of its own, so the process-wide count starts from zero.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include "convert/converter_run.h"
#include "support/test_support.h"

using convert::TAVConverter;

TEST(ConverterProgress, TenReportsRaiseOnProgressTwice) {
  ASSERT_EQ(convert::ConverterCallbacks::ReportsSoFar(), 0u);
  TAVConverter c;
  int raised = 0;
  c.OnProgress = [&](TAVConverter* sender) {
    EXPECT_EQ(sender, &c);
    EXPECT_TRUE(platform::IsUiThread());
    if (++raised == 2) throw platform::Exception("progress handler failed");
  };
  for (int i = 1; i <= 10; ++i) convert::ConverterCallbacks::Progress(&c, i, 20);
  EXPECT_EQ(raised, 2);
  EXPECT_EQ(c.ConvertedDuration(), 10);
  EXPECT_EQ(c.Duration(), 20);
  // The failure was shown in a message box and did not count as a handler failure.
  QMessageBox* box = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "ShowMessage") box = qobject_cast<QMessageBox*>(w);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "progress handler failed");
  int32_t action = 0;
  convert::ConverterCallbacks::QueryState(&c, &action);
  EXPECT_EQ(action, 0);
  box->close();
}
