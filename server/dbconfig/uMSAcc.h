// The Access dialog TfMSAcc: user name, password and the database file
// (with a browse button); "连接测试" opens the chooser's Conn1 with them and,
// when the session opens, has the chooser store them and restart the
// service.  Each value travels whole, so a password may hold ";".
// Thread-safety: UI thread only.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "server/dbconfig/uSetFDConnection.h"

class TfMSAcc : public TDbSettingsDialog {
  Q_OBJECT

 public:
  // The file filter of the browse button, in Qt's form.
  static const QString kOpenDialog1Filter;

  // Runs FormCreate: fills the fields from owner.Conn1.Params.  The caption
  // is the chooser's to set.
  // REQUIRES: `owner` outlives the dialog.
  explicit TfMSAcc(TfSetFDConnection& owner);

  // The browse button: asks for an .mdb file and puts its full path into
  // the database field.
  void btn1Click();
  // "连接测试".
  void Button1Click();

  QLineEdit* edt1 = nullptr;  // 用户名
  QLineEdit* edt2 = nullptr;  // 密码
  QLineEdit* edt3 = nullptr;  // 数据库: full path of the file
  QToolButton* btn1 = nullptr;
  QPushButton* Button1 = nullptr;

 private:
  void FormCreate();

  TfSetFDConnection& FOwner;
};
