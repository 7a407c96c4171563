// The SQL Server dialog TfMSSQL: user name, password, OSAuthent, server and
// database; "连接测试" opens the chooser's Conn1 with them and, when the
// session opens, has the chooser store them and restart the service.
// Thread-safety: UI thread only.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "server/dbconfig/uSetFDConnection.h"

class TfMSSQL : public TDbSettingsDialog {
  Q_OBJECT

 public:
  // Runs FormCreate: fills the fields from owner.Conn1.Params.
  // REQUIRES: `owner` outlives the dialog.
  explicit TfMSSQL(TfSetFDConnection& owner);

  // "连接测试".  Does nothing while the database field is empty.
  void Button1Click();

  QLineEdit* edt1 = nullptr;  // 用户名
  QLineEdit* edt2 = nullptr;  // 密码
  QCheckBox* chb1 = nullptr;  // OSAuthent
  QLineEdit* edt4 = nullptr;  // 服务器
  QLineEdit* edt3 = nullptr;  // 数据库
  QPushButton* Button1 = nullptr;

 private:
  void FormCreate();

  TfSetFDConnection& FOwner;
};
