// The database settings chooser TfSetFDConnection: picks the engine, opens
// its dialog, owns the working connection Conn1 with which the engine
// dialogs test their settings, and rewrites DataBase.CFG and restarts the
// service after a successful test.  Also the shared look of the dialogs.
// Thread-safety: UI thread only, like every widget.
#pragma once

#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>

#include "platform/data/connection.h"
#include "platform/variant/result.h"
#include "server/dbconfig/uFDConnectionDefParams.h"

// What the dialogs need from the main window, and the points where tests
// (and the headless mode) stand in for modal windows.
struct TDbSettingsActions {
  // The main window's stop and start actions, called whatever the state of
  // their buttons.  Either may throw std::exception; the message goes to
  // the error box.
  std::function<void()> Stop;
  std::function<void()> Start;
  // Shows a message box (icon, caption, text); empty: a modal QMessageBox.
  std::function<void(QMessageBox::Icon, const QString&, const QString&)> MessageBox;
  // The standard error box; empty: a modal box captioned "服务器".
  std::function<void(const std::string&)> ErrorBox;
  // Shows an engine dialog modally; empty: QDialog::exec().
  std::function<void(QDialog&)> ShowModal;
  // Asks for a database file (`filter` in Qt's form; `allow_new`: a name
  // that does not exist yet is accepted); returns the full path, or "" when
  // the operator cancels.  Empty: a QFileDialog.
  std::function<QString(QWidget* parent, const QString& filter, bool allow_new)> GetFileName;
  // The folder of the connection file, with a trailing "/"; empty: AppPath.
  std::string Folder;
};

// The working connection: the in-memory copy of the connection file, and a
// session opened with exactly those lines.
class TWorkingConnection {
 public:
  TWorkingConnection() = default;
  TWorkingConnection(const TWorkingConnection&) = delete;
  TWorkingConnection& operator=(const TWorkingConnection&) = delete;

  // Opens a real session with the engine named by Params' DriverID; fails
  // with the engine's own message.
  tarvel::Status Open();
  void Close() { FSession.Close(); }
  bool Connected() const { return FSession.Connected(); }

  TFDConnectionDefParams Params;

 private:
  tarvel::Connection FSession;
};

// A database settings window: centred on its screen the first time it is
// shown.  Base of the chooser and the engine dialogs.
class TDbSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TDbSettingsDialog(QWidget* parent) : QDialog(parent) {}

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool FCentered = false;
};

class TfSetFDConnection : public TDbSettingsDialog {
  Q_OBJECT

 public:
  // Engines of edtDriverName, in the order of its items.
  static constexpr const char* kEngines[] = {"MSSQL", "MSAcc", "SQLite", "PG"};

  // Runs FormCreate: loads the connection file into Conn1 and shows it.
  explicit TfSetFDConnection(TDbSettingsActions actions, QWidget* parent = nullptr);
  ~TfSetFDConnection() override;

  // The main window's Button1Click: creates the chooser, shows it modally
  // and destroys it when the operator closes it.
  static void Execute(QWidget* parent, TDbSettingsActions actions);

  // "连接": reloads the file and opens the selected engine's dialog.
  void Button2Click();

  // The file Conn1 is loaded from and saved to.
  std::string ConnectionFilePath() const;

  // For the engine dialogs.  Each shows a message box.
  void ShowMessage(QMessageBox::Icon icon, const QString& caption, const QString& text);
  // Puts "连接参数错误" and `message` into the memo.
  void ReportTestFailed(const std::string& message);
  // Step 5 of a successful test: saves Conn1's list to the file, closes
  // Conn1, stops and starts the service, then puts "连接成功" and
  // `memo_lines` into the memo.  A failed save or restart shows the error
  // box, skips the rest and returns false.
  bool CommitTest(const QStringList& memo_lines);
  // Asks for a database file (see TDbSettingsActions::GetFileName).
  QString GetFileName(QWidget* parent, const QString& filter, bool allow_new);

  TWorkingConnection Conn1;

  QLabel* Label1 = nullptr;
  QComboBox* edtDriverName = nullptr;
  QPushButton* Button2 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;

 private:
  void FormCreate();
  // Loads Conn1.Params from the connection file.
  tarvel::Status LoadParams();
  void ShowModal(QDialog& dialog);

  TDbSettingsActions FActions;
};

// The look the database dialogs share.
namespace dbsettings {

// "宋体" at 16 pixels, with CJK fonts that stand in for it when it is
// missing; `family` replaces "宋体" as the first choice.
QFont DialogFont(const QString& family = QStringLiteral("宋体"));
// Fixes the client area, leaves only the system menu (close) in the title
// bar.
void SetUpDialog(QDialog& dialog, int width, int height);
// Adds a labelled edit (the label above the edit, in the dialog's own font)
// to `layout`; the edit is named `name` and its label `name` + "Label".
QLineEdit* AddLabeledEdit(QWidget* parent, QBoxLayout* layout, const char* name,
                          const QString& label);
// Hides the text of a password edit, each character shown as "*".
void MaskPassword(QLineEdit* edit);
// Adds the "连接测试" button Button1, centred, with its font and size, to
// the end of `layout`, and returns it.
QPushButton* AddTestButton(QDialog* dialog, QBoxLayout* layout);
// Moves `dialog` to the centre of its screen.
void CenterOnScreen(QDialog& dialog);
// Returns the line value `name` of `params` as it stands (blanks kept), or "".
std::string RawValue(const TFDConnectionDefParams& params, std::string_view name);
// The text of an edit with blanks at both ends removed, as UTF-8.
std::string Trimmed(const QLineEdit* edit);
// The text of an edit as typed, as UTF-8.
std::string Typed(const QLineEdit* edit);

}  // namespace dbsettings
