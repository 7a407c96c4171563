/*
 * The SQL Server settings dialog fills its fields from the chooser's Conn1.Params. On "连接测试" it
 * rewrites those parameters, opens Conn1 and passes a masked summary to the chooser's CommitTest.
 * The dialog closes only when that commit succeeds.
 */
#include "server/dbconfig/uMSSQL.h"

#include <QVBoxLayout>

#include "server/dbconfig/uSetFDConnection.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

TfMSSQL::TfMSSQL(TfSetFDConnection& owner) : TDbSettingsDialog(&owner), FOwner(owner) {
  setObjectName("fMSSQL");
  setWindowTitle(QStringLiteral("MSSQL数据库"));
  dbsettings::SetUpDialog(*this, 292, 277);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 12);
  layout->setSpacing(6);
  edt1 = dbsettings::AddLabeledEdit(this, layout, "edt1", QStringLiteral("用户名"));
  edt2 = dbsettings::AddLabeledEdit(this, layout, "edt2", QStringLiteral("密码"));
  dbsettings::MaskPassword(edt2);
  chb1 = new QCheckBox(QStringLiteral("OSAuthent"), this);
  chb1->setObjectName("chb1");
  chb1->setFont(dbsettings::DialogFont(QStringLiteral("宋体-PUA")));
  layout->addWidget(chb1);
  edt4 = dbsettings::AddLabeledEdit(this, layout, "edt4", QStringLiteral("服务器"));
  edt3 = dbsettings::AddLabeledEdit(this, layout, "edt3", QStringLiteral("数据库"));
  layout->addStretch(1);
  Button1 = dbsettings::AddTestButton(this, layout);

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  FormCreate();
}

void TfMSSQL::FormCreate() {
  const TFDConnectionDefParams& params = FOwner.Conn1.Params;
  edt1->setText(Q(params.Values("User_Name")));
  edt2->setText(Q(params.Values("Password")));
  edt3->setText(Q(params.Values("Database")));
  edt4->setText(Q(dbsettings::RawValue(params, "Server")));
  // The box is checked only when the stored value is exactly "Yes"; any other value or a missing
  // line leaves it unchecked.
  chb1->setChecked(dbsettings::RawValue(params, "OSAuthent") == "Yes");
}

void TfMSSQL::Button1Click() {
  // With an empty database field nothing happens, and no message is shown.
  if (edt3->text().isEmpty()) return;
  TWorkingConnection& conn = FOwner.Conn1;
  conn.Close();
  // The values go in as typed; an empty one leaves no line.
  conn.Params.Clear();
  conn.Params.SetValue("DriverID", "MSSQL");
  conn.Params.SetValue("User_Name", dbsettings::Typed(edt1));
  conn.Params.SetValue("Password", dbsettings::Typed(edt2));
  // An unchecked box writes no OSAuthent line at all, rather than "No".
  if (chb1->isChecked()) conn.Params.SetValue("OSAuthent", "Yes");
  conn.Params.SetValue("Server", dbsettings::Typed(edt4));
  conn.Params.SetValue("Database", dbsettings::Typed(edt3));

  if (tarvel::Status st = conn.Open(); !st.ok()) {
    FOwner.ShowMessage(QMessageBox::Warning, QStringLiteral("提示"), Q(st.message()));
    FOwner.ReportTestFailed(st.message());
    return;
  }
  QStringList lines{QStringLiteral("DriverID=MSSQL")};
  // The summary shows "OSAuthent=No" even though no such parameter was set. With OS authentication
  // it leaves out the user and password, although Conn1.Params still carries any that were typed.
  if (chb1->isChecked()) {
    lines << QStringLiteral("OSAuthent=Yes");
  } else {
    lines << QStringLiteral("OSAuthent=No") << QStringLiteral("User_Name=") + edt1->text();
    if (!edt2->text().isEmpty()) lines << QStringLiteral("Password=********");
  }
  // The summary shows the raw field texts, matching the untrimmed parameters.
  lines << QStringLiteral("Server=") + edt4->text() << QStringLiteral("Database=") + edt3->text();
  if (FOwner.CommitTest(lines)) accept();
}
