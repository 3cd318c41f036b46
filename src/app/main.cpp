// Program start: mask floating-point exceptions, point the speech library
// prefix and the tool library at the folder the build puts them in, and run
// the window until it is closed or the program is asked to end. A library
// that cannot be loaded stops the program with the loader's message.
#include <QApplication>
#include <QMessageBox>
#include <memory>

#include "avlib/avlib.h"
#include "form_main.h"
#include "platform/platform.h"
#include "quit_on_signal.h"

int main(int argc, char** argv) {
  platform::MaskFpuExceptions();
  speech::WhisperLibPath = "../lib/";
  avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
  QApplication app(argc, argv);
  QuitOnTerminationSignals(app);
  std::unique_ptr<TFormMain> form;
  try {
    form = std::make_unique<TFormMain>();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, "Parlivox", QString::fromUtf8(e.what()));
    return 1;
  }
  form->show();
  return app.exec();
}
