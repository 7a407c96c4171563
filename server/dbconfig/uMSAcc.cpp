/*
 * The Access settings dialog builds its fields and fills them from the chooser's Conn1.Params. On
 * "连接测试" it rebuilds those parameters from the fields and opens Conn1. It hands a summary, with
 * the password masked, to the chooser's CommitTest.
 */
#include "server/dbconfig/uMSAcc.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "server/dbconfig/uSetFDConnection.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

const QString TfMSAcc::kOpenDialog1Filter = QStringLiteral("数据库文件(*.mdb);;所有文件 (*)");

// The chooser is the Qt parent as well as FOwner, so the dialog is deleted with the chooser.
TfMSAcc::TfMSAcc(TfSetFDConnection& owner) : TDbSettingsDialog(&owner), FOwner(owner) {
  setObjectName("fMSAcc");
  dbsettings::SetUpDialog(*this, 292, 277);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 12);
  layout->setSpacing(6);
  edt1 = dbsettings::AddLabeledEdit(this, layout, "edt1", QStringLiteral("用户名"));
  edt2 = dbsettings::AddLabeledEdit(this, layout, "edt2", QStringLiteral("密码"));
  dbsettings::MaskPassword(edt2);
  // The database field with its browse button on the right.
  auto* row = new QHBoxLayout;
  row->setSpacing(2);
  edt3 = dbsettings::AddLabeledEdit(this, layout, "edt3", QStringLiteral("数据库"));
  // The edit is taken back out of the column so that it can sit in the row beside the browse
  // button.
  layout->removeWidget(edt3);
  btn1 = new QToolButton(this);
  btn1->setObjectName("btn1");
  btn1->setText(QStringLiteral("…"));
  btn1->setAutoRaise(true);
  btn1->setToolTip(QStringLiteral("浏览"));
  // The button is square, with sides equal to the edit's preferred height.
  btn1->setFixedSize(edt3->sizeHint().height(), edt3->sizeHint().height());
  row->addWidget(edt3, 1);
  row->addWidget(btn1);
  layout->addLayout(row);
  layout->addStretch(1);
  Button1 = dbsettings::AddTestButton(this, layout);

  connect(btn1, &QToolButton::clicked, this, [this] { btn1Click(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  FormCreate();
}

void TfMSAcc::FormCreate() {
  const TFDConnectionDefParams& params = FOwner.Conn1.Params;
  edt1->setText(Q(params.Values("User_Name")));
  edt2->setText(Q(params.Values("Password")));
  edt3->setText(Q(params.Values("Database")));
}

void TfMSAcc::btn1Click() {
  const QString path = FOwner.GetFileName(this, kOpenDialog1Filter, /*allow_new=*/false);
  if (!path.isEmpty()) edt3->setText(path);
}

void TfMSAcc::Button1Click() {
  TWorkingConnection& conn = FOwner.Conn1;
  // The session is closed before its parameters are replaced.
  conn.Close();
  // The whole list is replaced; each value is trimmed and left out when
  // empty, and kept whole whatever characters it holds.
  const std::string user = dbsettings::Trimmed(edt1);
  const std::string password = dbsettings::Trimmed(edt2);
  const std::string database = dbsettings::Trimmed(edt3);
  // Clear drops every earlier line, for example a Server line left by another engine.
  conn.Params.Clear();
  conn.Params.SetValue("DriverID", "MSAcc");
  conn.Params.SetValue("User_Name", user);
  conn.Params.SetValue("Password", password);
  conn.Params.SetValue("Database", database);

  // On failure the dialog stays open with the typed values, and Conn1 keeps the untested
  // parameters.
  if (tarvel::Status st = conn.Open(); !st.ok()) {
    // The plain message dialog: the application's title, no icon.
    FOwner.ShowMessage(QMessageBox::NoIcon, QStringLiteral("服务器"), Q(st.message()));
    FOwner.ReportTestFailed(st.message());
    return;
  }
  // The user line always appears, even when empty. The password appears only as asterisks, and
  // only when one was entered.
  QStringList lines{QStringLiteral("DriverID=MSAcc"), QStringLiteral("User_Name=") + Q(user)};
  if (!password.empty()) lines << QStringLiteral("Password=********");
  lines << QStringLiteral("Database=") + Q(database);
  // The dialog closes only when the chooser reports that committing succeeded.
  if (FOwner.CommitTest(lines)) accept();
}
