// Program start: mask floating-point exceptions, point the speech library
// prefix at the folder the set-up puts it in, and run the window.
#include <QApplication>

#include "form_main.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::MaskFpuExceptions();
  speech::WhisperLibPath = "../lib/";
  QApplication app(argc, argv);
  TFormMain form;
  form.show();
  return app.exec();
}
