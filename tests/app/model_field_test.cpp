// The model field through the real window: a bare file name is looked for in
// the working directory, beside the program and in the model cache; a bare
// name found nowhere is reported with those places and the download command.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/form_main.h"
#include "platform/platform.h"
#include "speech/whisper_component.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A window whose model cache and working directory are fresh temporary
// folders, so that nothing of the user's own is found.
class ModelField : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    cache_ = dir_ + "/cache";
    work_ = dir_ + "/work";
    fs::create_directories(work_);
    oldCache_ = qgetenv("XDG_CACHE_HOME");
    hadCache_ = qEnvironmentVariableIsSet("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cache_));
    oldWork_ = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(work_));
    form_.show();
    form_.wis.Threads = 1;
  }
  void TearDown() override {
    QDir::setCurrent(oldWork_);
    if (hadCache_)
      qputenv("XDG_CACHE_HOME", oldCache_);
    else
      qunsetenv("XDG_CACHE_HOME");
    fs::remove_all(dir_);
  }

  void Press() { QTest::mouseClick(form_.btnPlay, Qt::LeftButton); }
  std::string ErrorText() {
    auto* box = form_.findChild<QMessageBox*>("errorBox");
    if (!box) return {};
    const std::string text = box->text().toStdString();
    box->close();
    return text;
  }

  std::string dir_, cache_, work_;
  QByteArray oldCache_;
  bool hadCache_ = false;
  QString oldWork_;
  TFormMain form_;
};

}  // namespace

TEST_F(ModelField, BareNameIsFoundInTheModelCache) {
  const std::string models = cache_ + "/parlivox/models";
  fs::create_directories(models);
  fs::copy_file(ModelPath(), models + "/ggml-cached.bin");
  form_.edtModel->setText("ggml-cached.bin");
  form_.edtUrl->setText(QString::fromStdString(MakeSpeechWav(dir_ + "/speech.wav", 3)));
  Press();
  EXPECT_EQ(ErrorText(), "");
  EXPECT_EQ(form_.btnPlay->text(), "Stop");
  EXPECT_EQ(form_.wis.Model, models + "/ggml-cached.bin");
  EXPECT_EQ(form_.edtModel->text(), "ggml-cached.bin");
  EXPECT_TRUE(PumpUntil([&] { return form_.lstSegment->count() > 0; }, 60s));
  Press();
  EXPECT_FALSE(form_.wis.Active());
  EXPECT_TRUE(PumpUntil(
      [&] { return !form_.converter.ThreadRunning() && speech::ImplOf(form_.wis).workers.Count() == 0; }, 10s));
}

TEST_F(ModelField, BareNameFoundNowhereNamesThePlacesAndTheDownload) {
  struct Case {
    std::string name;
    std::string download;  // the last line of the message
  };
  const Case cases[] = {
      {"ggml-tiny.en.bin", "To download it: scripts/download-model.sh tiny.en"},
      {"my-model.bin", "scripts/download-model.sh NAME downloads whisper.cpp's models as ggml-NAME.bin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_.lstSegment->addItem("from an earlier run");
    form_.edtModel->setText(QString::fromStdString(c.name));
    Press();
    EXPECT_FALSE(form_.wis.Active());
    EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
    EXPECT_EQ(form_.lstSegment->count(), 0);
    EXPECT_FALSE(form_.converter.ThreadRunning());
    std::string programDir = platform::ProgramDir();
    programDir.pop_back();  // no trailing '/'
    EXPECT_EQ(ErrorText(), "No model file specified\n\n" + c.name + " is in none of these folders:\n" + work_ +
                               "\n" + programDir + "\n" + cache_ + "/parlivox/models\n\n" + c.download);
    PumpFor(50ms);  // the closed box goes
  }
}

// A name with a folder is taken as it stands, even when the same file name
// is in a search place.
TEST_F(ModelField, PathWithAFolderIsNotSearched) {
  fs::copy_file(ModelPath(), work_ + "/ggml-here.bin");
  form_.edtModel->setText("elsewhere/ggml-here.bin");
  Press();
  EXPECT_FALSE(form_.wis.Active());
  EXPECT_EQ(ErrorText(), "No model file specified");
}
