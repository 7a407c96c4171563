// Tests of Ostrel's window TForm1 on the offscreen platform: its layout,
// the file written on creation, the error box, and closing by itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "setuptool/Unit1.h"
#include "setuptool/uDefaultConnectionDef.h"
#include "tests/setuptool/ostrel_test_util.h"

namespace {

using ostrel_testing::ExpectedFile;
using ostrel_testing::ListFolder;
using ostrel_testing::ReadFile;
using ostrel_testing::TempFolder;
using ostrel_testing::WriteFile;

// One call to the injected error box, with the caption and text exactly as TForm1 passed them.
struct Box {
  QString caption;
  QString text;
};

// Every test in the suite shares one QApplication; boxes_ collects each error box raised while a
// form is built, and box_wait_ms_ sets how long each box blocks, so it must be set before
// MakeForm.
class Form1Test : public ::testing::Test {
 protected:
  // Runs once before the suite and reuses an application another suite already made; argc and argv
  // are static because QApplication keeps references to them, and the instance is never deleted.
  static void SetUpTestSuite() {
    if (QApplication::instance() != nullptr) return;
    // The last argument 0 keeps a QT_QPA_PLATFORM the caller already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "ostrel_form_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    // Keeps a form that closes itself from ending the application, which later tests in the same
    // process reuse.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  // Builds a form on `folder` whose error box records the call instead of showing a dialog; the
  // lambda captures `this`, so the fixture must outlive the form.
  std::unique_ptr<TForm1> MakeForm(const std::string& folder) {
    TForm1::Options o;
    o.Folder = folder;
    o.ErrorBox = [this](const QString& caption, const QString& text) {
      boxes_.push_back({caption, text});
      // The operator takes a while to dismiss the box; the window must
      // still appear afterwards and end by itself.
      QElapsedTimer t;
      // Events are processed in slices of at most 50 ms, so the form's timer can fire while the
      // box "waits"; with box_wait_ms_ at 0 the loop does not run at all.
      t.start();
      while (t.elapsed() < box_wait_ms_) QApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    return std::make_unique<TForm1>(std::move(o));
  }

  // Processes events until the window has closed itself; returns false
  // after `ms` milliseconds.
  static bool WaitClosed(const TForm1& form, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    // Polls in slices of at most 50 ms; with the default of 10000 ms that is roughly 200 rounds
    // before giving up.
    while (form.isVisible() && t.elapsed() < ms) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Returns the final visibility rather than whether time ran out, so a close during the last
    // slice still counts.
    return !form.isVisible();
  }

  // Cleared by the failure test before each case, so the size check counts only that case's boxes.
  std::vector<Box> boxes_;
  int box_wait_ms_ = 0;
};

// The settings file holds only an [Access] password, and the connection file must already be
// written by the time the constructor returns, before the form is shown.
TEST_F(Form1Test, WritesTheFileShowsTheNoticeAndClosesByItself) {
  TempFolder dir;
  WriteFile(dir.path() + "Ostrel.ini", "[Access]\r\nPassword=pw1\r\n");
  auto form = MakeForm(dir.path());

  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(form->WriteFailed());
  EXPECT_EQ(form->ConnectionDefPath(), dir.path() + "DataBase.CFG");
  EXPECT_EQ(ReadFile(dir.path() + "DataBase.CFG"), ExpectedFile(dir.path(), "pw1"));
  // The tool makes neither the data folder nor the database file.
  EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"DataBase.CFG", "Ostrel.ini"}));

  EXPECT_EQ(form->windowTitle(), QStringLiteral("设置数据库"));
  EXPECT_EQ(form->Label1->text(), QStringLiteral("正在设置数据库，请稍等。。。。。。"));
  EXPECT_EQ(form->Label1->pos(), QPoint(144, 104));
  EXPECT_EQ(form->Timer1->interval(), 1200);
  // The timer is already running right after construction, before show().
  EXPECT_TRUE(form->Timer1->isActive());

  form->show();
  QApplication::processEvents();
  EXPECT_EQ(form->frameGeometry(), QRect(457, 292, 533, 257));

  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(WaitClosed(*form));
  // At least 500 ms from show(); the 1200 ms timer started at construction, so the full interval
  // need not pass after show().
  EXPECT_GE(t.elapsed(), 500);  // not at once: the notice stays a while
}

TEST_F(Form1Test, FailuresShowTheErrorBoxWriteNothingAndStillEnd) {
  struct Case {
    const char* what;
    bool with_ini;
    bool connection_file_is_folder;
    std::string expected_in_text;
  };
  // expected_in_text is the system's message for EISDIR, which opening a folder for writing
  // produces.
  const Case cases[] = {
      {"no password setting", false, false, "Ostrel.ini"},
      {"file cannot be created", true, true, std::strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes_.clear();
    TempFolder dir;
    if (c.with_ini) WriteFile(dir.path() + "Ostrel.ini", "[Access]\r\nPassword=pw1\r\n");
    // A folder named like the connection file makes creating that file fail.
    if (c.connection_file_is_folder) std::filesystem::create_directory(dir.path() + "DataBase.CFG");
    // Snapshot taken so the test can prove that a failure neither creates nor removes any entry.
    const std::vector<std::string> before = ListFolder(dir.path());

    // At 1500 ms the box outlasts the timer's 1200 ms interval, so the window must still appear
    // and close after a long box.
    box_wait_ms_ = 1500;
    auto form = MakeForm(dir.path());
    EXPECT_TRUE(form->WriteFailed());
    EXPECT_EQ(ListFolder(dir.path()), before);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, QStringLiteral("Ostrel"));
    const std::string text = boxes_[0].text.toStdString();
    EXPECT_NE(text.find(c.expected_in_text), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(".")) << text;
    if (c.connection_file_is_folder) {
      // The failing path must appear in double quotes in the message.
      EXPECT_NE(text.find("\"" + dir.path() + "DataBase.CFG\""), std::string::npos) << text;
    }

    form->show();
    QApplication::processEvents();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(WaitClosed(*form));
  }
}

}  // namespace
