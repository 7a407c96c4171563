/*
 * Implements the chooser, the working connection and the helpers the database dialogs share. On
 * construction the chooser loads the connection file into Conn1.Params and sums it up in the memo.
 * "连接" reloads the file and opens the engine dialog chosen in the combo box; that dialog edits
 * Conn1.Params, tests Conn1 and calls back into ShowMessage, ReportTestFailed and CommitTest.
 * Every modal window, message box, error box and file dialog goes first through its
 * TDbSettingsActions hook, with a real Qt window only when the hook is empty.
 */
#include "server/dbconfig/uSetFDConnection.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>
#include <cctype>
#include <exception>
#include <iterator>

#include "server/dbconfig/uAppPath.h"
#include "server/dbconfig/uMSAcc.h"
#include "server/dbconfig/uMSSQL.h"
#include "server/dbconfig/uPG.h"
#include "server/dbconfig/uSQLite.h"

namespace {

// Uses the view's size rather than a terminating NUL, so views into longer strings convert
// correctly.
QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

constexpr const char* kNotice = "提示";
constexpr const char* kChooseEngine = "请选择数据引擎！";
constexpr const char* kTestFailed = "连接参数错误";
constexpr const char* kTestSucceeded = "连接成功";
constexpr const char* kAccessCaption = "Accese数据库";
constexpr const char* kErrorBoxCaption = "服务器";

// The lines the memo shows for a loaded file, after "DriverID=": each key
// only when it has a value, Database always.  A password shows masked.
struct TMemoKey {
  const char* Name;
  bool Masked;
  bool Always;
};
// The order here is the memo's order. For example, a file with Server=host and no Database shows
// DriverID, then Server=host, then "Database=".
constexpr TMemoKey kMemoKeys[] = {
    {"User_Name", false, false}, {"Password", true, false}, {"OSAuthent", false, false},
    {"Server", false, false},    {"Port", false, false},    {"Database", false, true},
};

}  // namespace

// ---------------------------------------------------------------------------
// The working connection.

tarvel::Status TWorkingConnection::Open() {
  // The session takes the parameters again on every Open, so edits made to Params since the last
  // Open take effect.
  FSession.SetParams(Params.Pairs());
  return FSession.Open();
}

// ---------------------------------------------------------------------------
// The chooser.

TfSetFDConnection::TfSetFDConnection(TDbSettingsActions actions, QWidget* parent)
    : TDbSettingsDialog(parent), FActions(std::move(actions)) {
  setObjectName("fSetFDConnection");
  setWindowTitle(Q("数据库设置"));
  dbsettings::SetUpDialog(*this, 346, 249);
  const QFont font = dbsettings::DialogFont();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  auto* top = new QHBoxLayout;
  Label1 = new QLabel(Q("数据引擎"), this);
  Label1->setObjectName("Label1");
  Label1->setFont(font);
  edtDriverName = new QComboBox(this);
  edtDriverName->setObjectName("edtDriverName");
  edtDriverName->setFont(font);
  edtDriverName->setEditable(false);
  for (const char* engine : kEngines) edtDriverName->addItem(Q(engine));
  // No item is selected until FormCreate finds an engine; with none, Button2Click only warns.
  edtDriverName->setCurrentIndex(-1);
  Button2 = new QPushButton(Q("连接"), this);
  Button2->setObjectName("Button2");
  Button2->setFont(font);
  Button2->setAutoDefault(false);
  top->addWidget(Label1);
  top->addWidget(edtDriverName, 1);
  top->addWidget(Button2);
  layout->addLayout(top);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setFont(font);
  layout->addWidget(Memo1, 1);

  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  FormCreate();
}

// The session ends with the chooser, whatever the engine dialogs left open.
TfSetFDConnection::~TfSetFDConnection() { Conn1.Close(); }

void TfSetFDConnection::Execute(QWidget* parent, TDbSettingsActions actions) {
  // Copied first because `actions` is moved into the chooser on the next line.
  std::function<void(QDialog&)> show_modal = actions.ShowModal;
  TfSetFDConnection chooser(std::move(actions), parent);
  if (show_modal) {
    show_modal(chooser);
  } else {
    chooser.exec();
  }
}

std::string TfSetFDConnection::ConnectionFilePath() const {
  return FindConnectionDefFile(FActions.Folder.empty() ? AppPath : FActions.Folder);
}

tarvel::Status TfSetFDConnection::LoadParams() {
  return Conn1.Params.LoadFromFile(ConnectionFilePath());
}

void TfSetFDConnection::FormCreate() {
  Conn1.Close();
  // A missing or unreadable file leaves the combo box unselected and the memo empty.
  if (!LoadParams().ok()) return;
  // A file without an engine (empty, or not a connection file at all)
  // leaves the chooser as empty as a missing one.
  const std::string driver = Conn1.Params.Values("DriverID");
  if (driver.empty()) return;
  // The match below is exact and case-sensitive. For example, DriverID "sqlite" matches nothing
  // and selects index 1, "MSAcc".
  int index = 1;  // anything not named otherwise is taken for Access
  for (int i = 0; i < static_cast<int>(std::size(kEngines)); ++i) {
    if (driver == kEngines[i]) index = i;
  }
  edtDriverName->setCurrentIndex(index);

  QStringList lines{Q("DriverID=" + driver)};
  for (const TMemoKey& key : kMemoKeys) {
    // Server and OSAuthent show as they stand in the file.
    const std::string name = key.Name;
    std::string value = (name == "Server" || name == "OSAuthent")
                            ? dbsettings::RawValue(Conn1.Params, name)
                            : Conn1.Params.Values(name);
    // For example, an empty Password line is left out, but an empty Database still shows as
    // "Database=".
    if (value.empty() && !key.Always) continue;
    // The asterisks hide the length of the password as well as its text.
    lines << (key.Masked ? Q(name + "=********") : Q(name + "=" + value));
  }
  Memo1->setPlainText(lines.join('\n'));
}

void TfSetFDConnection::Button2Click() {
  Conn1.Close();
  // A file that cannot be read now leaves the list as it was.
  (void)LoadParams();
  const int index = edtDriverName->currentIndex();
  if (index < 0) {
    ShowMessage(QMessageBox::Warning, Q(kNotice), Q(kChooseEngine));
    return;
  }
  // The index is 0 to 3 here, because the items were added from kEngines in order.
  const std::string_view engine = kEngines[index];
  if (engine == "MSSQL") {
    // Each engine dialog is a local, so a ShowModal hook must be done with it before returning.
    TfMSSQL dialog(*this);
    ShowModal(dialog);
  } else if (engine == "SQLite") {
    TfSQLite dialog(*this);
    ShowModal(dialog);
  } else if (engine == "PG") {
    TfPG dialog(*this);
    ShowModal(dialog);
  } else {
    // Title and edt1 are set after construction, so they replace anything the constructor put
    // there.
    TfMSAcc dialog(*this);
    dialog.setWindowTitle(Q(kAccessCaption));
    dialog.edt1->setText(QStringLiteral("Admin"));
    ShowModal(dialog);
  }
}

void TfSetFDConnection::ShowModal(QDialog& dialog) {
  if (FActions.ShowModal) {
    FActions.ShowModal(dialog);
  } else {
    dialog.exec();
  }
}

void TfSetFDConnection::ShowMessage(QMessageBox::Icon icon, const QString& caption,
                                    const QString& text) {
  if (FActions.MessageBox) {
    FActions.MessageBox(icon, caption, text);
    return;
  }
  // Parented to the active modal window, so the box sits over the engine dialog that is showing.
  QMessageBox box(icon, caption, text, QMessageBox::Ok, QApplication::activeModalWidget());
  box.exec();
}

void TfSetFDConnection::ReportTestFailed(const std::string& message) {
  // Replaces the whole memo; the summary from the file is gone.
  Memo1->setPlainText(Q(kTestFailed) + '\n' + Q(message));
}

bool TfSetFDConnection::CommitTest(const QStringList& memo_lines) {
  // Prefers the ErrorBox hook; without it, a critical box captioned kErrorBoxCaption.
  auto error_box = [this](const std::string& message) {
    if (FActions.ErrorBox) {
      FActions.ErrorBox(message);
    } else {
      ShowMessage(QMessageBox::Critical, Q(kErrorBoxCaption), Q(message));
    }
  };
  // Saving comes first. If it fails, Conn1 stays open and the service is not touched.
  if (tarvel::Status st = Conn1.Params.SaveToFile(ConnectionFilePath()); !st.ok()) {
    error_box(st.message());
    return false;
  }
  // Once the save has succeeded, Conn1 is closed even if the restart then fails.
  Conn1.Close();
  try {
    // An empty hook is skipped. A throw from Stop skips Start, leaving the new file saved.
    if (FActions.Stop) FActions.Stop();
    if (FActions.Start) FActions.Start();
  } catch (const std::exception& e) {
    error_box(e.what());
    return false;
  }
  // For SQLite the memo becomes three lines: "连接成功", DriverID=SQLite and Database=path.
  QStringList lines{Q(kTestSucceeded)};
  lines << memo_lines;
  Memo1->setPlainText(lines.join('\n'));
  return true;
}

QString TfSetFDConnection::GetFileName(QWidget* parent, const QString& filter, bool allow_new) {
  // A hook replaces the file dialog entirely.
  if (FActions.GetFileName) return FActions.GetFileName(parent, filter, allow_new);
  QFileDialog dialog(parent);
  dialog.setObjectName("OpenDialog1");
  // The Qt form "a;;b" becomes one name filter per part; the SQLite filter gives two.
  dialog.setNameFilters(filter.split(QStringLiteral(";;")));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // AnyFile accepts a name that does not exist yet, while AcceptOpen keeps an open-style dialog.
  dialog.setFileMode(allow_new ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  // A cancel, or no selection, returns an empty QString, which callers treat as nothing chosen.
  return QFileInfo(dialog.selectedFiles().first()).absoluteFilePath();
}

void TDbSettingsDialog::showEvent(QShowEvent* event) {
  // Centring happens only on the first show, so a window the operator moved stays where it is when
  // shown again.
  if (!FCentered) {
    FCentered = true;
    dbsettings::CenterOnScreen(*this);
  }
  QDialog::showEvent(event);
}

// ---------------------------------------------------------------------------
// The shared look.

namespace dbsettings {

QFont DialogFont(const QString& family) {
  QFont font;
  // Qt takes the first family it has; the default font stays the last
  // resort, so a machine without CJK fonts still shows the dialogs.
  font.setFamilies({family, QStringLiteral("宋体"), QStringLiteral("SimSun"),
                    QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("AR PL UMing CN")});
  // A size in pixels, not points, so the text matches the fixed dialog sizes.
  font.setPixelSize(16);
  return font;
}

void SetUpDialog(QDialog& dialog, int width, int height) {
  // CustomizeWindowHint with only these hints leaves out minimise and maximise buttons.
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dialog.setSizeGripEnabled(false);
  dialog.setFixedSize(width, height);
}

QLineEdit* AddLabeledEdit(QWidget* parent, QBoxLayout* layout, const char* name,
                          const QString& label) {
  auto* caption = new QLabel(label, parent);
  caption->setObjectName(QString::fromLatin1(name) + QStringLiteral("Label"));
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setFont(DialogFont());
  caption->setBuddy(edit);
  layout->addWidget(caption);
  // The negative spacing tightens the gap between the label and its edit.
  layout->addSpacing(-4);
  layout->addWidget(edit);
  return edit;
}

void MaskPassword(QLineEdit* edit) {
  edit->setEchoMode(QLineEdit::Password);
  edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
}

QPushButton* AddTestButton(QDialog* dialog, QBoxLayout* layout) {
  auto* button = new QPushButton(QStringLiteral("连接测试"), dialog);
  button->setObjectName("Button1");
  button->setFont(DialogFont());
  button->setAutoDefault(false);
  button->setMinimumSize(112, 30);
  layout->addWidget(button, 0, Qt::AlignHCenter);
  return button;
}

void CenterOnScreen(QDialog& dialog) {
  // Without a screen the dialog stays where it is.
  if (QScreen* screen = dialog.screen()) {
    // The frame includes the title bar, so the whole window is centred, not just the client area.
    QRect frame = dialog.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    dialog.move(frame.topLeft());
  }
}

std::string RawValue(const TFDConnectionDefParams& params, std::string_view name) {
  // Pairs() trims values; the raw line keeps them as written.  Only the
  // name is matched without regard to case and blanks, as Values() does.
  for (const std::string& line : params.Lines()) {
    const size_t eq = line.find('=');
    // Lines with no '=' cannot hold a value and are skipped.
    if (eq == std::string::npos) continue;
    std::string_view key(line.data(), eq);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // Equal length is checked first, so the character loop never reads past either name.
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    // The first matching line wins, and its value is everything after the first '=', blanks kept.
    // For example, "Server = host " gives " host ".
    if (same) return line.substr(eq + 1);
  }
  return "";
}

// For example, "  a.db " gives "a.db".
std::string Trimmed(const QLineEdit* edit) { return edit->text().trimmed().toStdString(); }

std::string Typed(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace dbsettings
