/*
 * Builds the SQLite settings dialog, which has a path field with a browse button and a test
 * button. The field starts from the chooser's Conn1 parameters. The test button rewrites those
 * parameters to just DriverID and Database, opens Conn1, and on success passes the two lines to
 * the chooser's CommitTest. The dialog closes only when that commit also succeeds; a failed open
 * goes to a warning box and to the chooser's memo.
 */
#include "server/dbconfig/uSQLite.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "server/dbconfig/uSetFDConnection.h"

namespace {
// Converts a UTF-8 std::string for the widgets.
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

const QString TfSQLite::kOpenDialog1Filter =
    QStringLiteral("数据库文件(*.db *.sqlite *.sqlite3 *.db3);;所有文件 (*)");

TfSQLite::TfSQLite(TfSetFDConnection& owner) : TDbSettingsDialog(&owner), FOwner(owner) {
  setObjectName("fSQLite");
  setWindowTitle(QStringLiteral("SQLite数据库"));
  dbsettings::SetUpDialog(*this, 292, 277);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 12);
  layout->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(2);
  edt3 = dbsettings::AddLabeledEdit(this, layout, "edt3", QStringLiteral("数据库"));
  // AddLabeledEdit appended the edit to the vertical layout; taking it out lets it go into the row
  // beside the browse button, while its label stays above.
  layout->removeWidget(edt3);
  edt3->setPlaceholderText(QStringLiteral("数据库文件，不存在时新建"));
  btn1 = new QToolButton(this);
  btn1->setObjectName("btn1");
  btn1->setText(QStringLiteral("…"));
  btn1->setAutoRaise(true);
  btn1->setToolTip(QStringLiteral("浏览"));
  // Square button as tall as the edit.
  btn1->setFixedSize(edt3->sizeHint().height(), edt3->sizeHint().height());
  row->addWidget(edt3, 1);
  row->addWidget(btn1);
  layout->addLayout(row);
  layout->addStretch(1);
  Button1 = dbsettings::AddTestButton(this, layout);

  connect(btn1, &QToolButton::clicked, this, [this] { btn1Click(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  // Runs last because it writes into edt3, which must exist by then.
  FormCreate();
}

void TfSQLite::FormCreate() { edt3->setText(Q(FOwner.Conn1.Params.Values("Database"))); }

void TfSQLite::btn1Click() {
  const QString path = FOwner.GetFileName(this, kOpenDialog1Filter, /*allow_new=*/true);
  if (!path.isEmpty()) edt3->setText(path);
}

void TfSQLite::Button1Click() {
  const std::string database = dbsettings::Trimmed(edt3);
  // A blank path leaves Conn1 and its parameters untouched.
  if (database.empty()) return;
  TWorkingConnection& conn = FOwner.Conn1;
  conn.Close();
  // Clearing drops every other key, so the file CommitTest saves holds only these two lines.
  conn.Params.Clear();
  conn.Params.SetValue("DriverID", "SQLite");
  conn.Params.SetValue("Database", database);

  // On failure the rewritten parameters stay in Conn1 unsaved, and the dialog stays open for
  // another try.
  if (tarvel::Status st = conn.Open(); !st.ok()) {
    FOwner.ShowMessage(QMessageBox::Warning, QStringLiteral("提示"), Q(st.message()));
    FOwner.ReportTestFailed(st.message());
    return;
  }
  const QStringList lines{QStringLiteral("DriverID=SQLite"),
                          QStringLiteral("Database=") + Q(database)};
  // When CommitTest fails, its error box has been shown and the dialog stays open.
  if (FOwner.CommitTest(lines)) accept();
}
