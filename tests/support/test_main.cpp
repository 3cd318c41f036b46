// Every test program runs with a real QApplication on the offscreen platform,
// on the main thread, which is the UI thread for the components.
#include <QApplication>
#include <gtest/gtest.h>

#include "avlib/avlib.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "speech/speech.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  platform::MaskFpuExceptions();
  speech::WhisperLibPath = "../lib/";
  // The project's own tool library, as the program loads it.
  avlib::ToolLibraryName = PARLIVOX_TOOL_LIBRARY;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
