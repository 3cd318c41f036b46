// The simple message box: non-modal, so neither the caller nor the tests wait
// for someone to close it.
#include <QApplication>
#include <QMessageBox>

#include "platform.h"

namespace platform {

void ShowMessage(const std::string& text) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, QApplication::applicationName(), QString::fromUtf8(text),
                              QMessageBox::Ok);
  box->setObjectName("ShowMessage");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace platform
