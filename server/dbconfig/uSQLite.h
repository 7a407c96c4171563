// The SQLite dialog TfSQLite: the database file (with a browse button that
// also accepts a new name); "连接测试" opens the chooser's Conn1 on it (a
// missing file is created) and, when it opens, has the chooser store the
// setting and restart the service.  SQLite has no login.
// Thread-safety: UI thread only.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "server/dbconfig/uSetFDConnection.h"

class TfSQLite : public TDbSettingsDialog {
  Q_OBJECT

 public:
  // The file filter of the browse button, in Qt's form.
  static const QString kOpenDialog1Filter;

  // Runs FormCreate: fills the field from owner.Conn1.Params.
  // REQUIRES: `owner` outlives the dialog.
  explicit TfSQLite(TfSetFDConnection& owner);

  // The browse button: asks for a database file, an existing one or a new
  // name, and puts its full path into the database field.
  void btn1Click();
  // "连接测试".  Does nothing while the database field is blank.
  void Button1Click();

  QLineEdit* edt3 = nullptr;  // 数据库: path of the file
  QToolButton* btn1 = nullptr;
  QPushButton* Button1 = nullptr;

 private:
  void FormCreate();

  TfSetFDConnection& FOwner;
};
