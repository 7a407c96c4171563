/*
 * The PostgreSQL settings dialog fills its fields from the chooser's Conn1.Params, with server and
 * port placed side by side. On "连接测试" it trims every field, rewrites the parameters, opens Conn1
 * and passes a masked summary to the chooser's CommitTest. The dialog closes only when that commit
 * succeeds.
 */
#include "server/dbconfig/uPG.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QVBoxLayout>

#include "server/dbconfig/uSetFDConnection.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

TfPG::TfPG(TfSetFDConnection& owner) : TDbSettingsDialog(&owner), FOwner(owner) {
  setObjectName("fPG");
  setWindowTitle(QStringLiteral("PG数据库"));
  dbsettings::SetUpDialog(*this, 292, 277);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 12);
  layout->setSpacing(6);
  edt1 = dbsettings::AddLabeledEdit(this, layout, "edt1", QStringLiteral("用户名"));
  edt2 = dbsettings::AddLabeledEdit(this, layout, "edt2", QStringLiteral("密码"));
  dbsettings::MaskPassword(edt2);
  // Server and port share a row: a wide column and a narrow one.
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* server = new QVBoxLayout;
  server->setSpacing(6);
  edt4 = dbsettings::AddLabeledEdit(this, server, "edt4", QStringLiteral("服务器"));
  auto* port = new QVBoxLayout;
  port->setSpacing(6);
  edt5 = dbsettings::AddLabeledEdit(this, port, "edt5", QStringLiteral("端口"));
  // The validator accepts whole numbers from 1 to 65535 but still allows an empty field.
  edt5->setValidator(new QIntValidator(1, 65535, edt5));
  // The 5432 is only a hint. An empty field leaves no Port line, so the port is chosen further
  // down.
  edt5->setPlaceholderText(QStringLiteral("5432"));
  edt5->setFixedWidth(72);
  row->addLayout(server, 1);
  row->addLayout(port);
  layout->addLayout(row);
  edt3 = dbsettings::AddLabeledEdit(this, layout, "edt3", QStringLiteral("数据库"));
  layout->addStretch(1);
  Button1 = dbsettings::AddTestButton(this, layout);

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  FormCreate();
}

void TfPG::FormCreate() {
  const TFDConnectionDefParams& params = FOwner.Conn1.Params;
  edt1->setText(Q(params.Values("User_Name")));
  edt2->setText(Q(params.Values("Password")));
  edt4->setText(Q(params.Values("Server")));
  edt5->setText(Q(params.Values("Port")));
  edt3->setText(Q(params.Values("Database")));
}

void TfPG::Button1Click() {
  const std::string database = dbsettings::Trimmed(edt3);
  // The database is trimmed before the check, so a field holding only blanks also cancels the
  // test.
  if (database.empty()) return;
  const std::string user = dbsettings::Trimmed(edt1);
  const std::string password = dbsettings::Trimmed(edt2);
  const std::string server = dbsettings::Trimmed(edt4);
  const std::string port = dbsettings::Trimmed(edt5);
  TWorkingConnection& conn = FOwner.Conn1;
  // The session is closed before the list is cleared and rebuilt.
  conn.Close();
  conn.Params.Clear();
  conn.Params.SetValue("DriverID", "PG");
  conn.Params.SetValue("User_Name", user);
  conn.Params.SetValue("Password", password);
  conn.Params.SetValue("Server", server);
  // An empty port removes the line, because SetValue drops empty values.
  conn.Params.SetValue("Port", port);
  conn.Params.SetValue("Database", database);

  // On failure the dialog stays open, and Conn1 keeps the parameters that failed.
  if (tarvel::Status st = conn.Open(); !st.ok()) {
    FOwner.ShowMessage(QMessageBox::Warning, QStringLiteral("提示"), Q(st.message()));
    FOwner.ReportTestFailed(st.message());
    return;
  }
  // The summary uses the trimmed values sent to the driver. The server line always appears, the
  // port line only when a port was given, and the password only as asterisks.
  QStringList lines{QStringLiteral("DriverID=PG"), QStringLiteral("User_Name=") + Q(user)};
  if (!password.empty()) lines << QStringLiteral("Password=********");
  lines << QStringLiteral("Server=") + Q(server);
  if (!port.empty()) lines << QStringLiteral("Port=") + Q(port);
  lines << QStringLiteral("Database=") + Q(database);
  if (FOwner.CommitTest(lines)) accept();
}
