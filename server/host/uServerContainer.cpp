/*
 * Builds and drives the server's main window: a toolbar that starts and stops the TCP service,
 * four tab pages (online users, log, account, backup settings), a status bar, and a tray icon with
 * its menu. FormCreate seeds the account from the installation default password, loads CONFIG.CFG,
 * wires the transport callbacks and starts the service. FormClose writes the autostart entry and
 * the backup settings when the window is closed, and closing only hides the window. Connection
 * threads reach widgets only through Post, which queues TUiChange values under FPendingLock for
 * ApplyPending to drain on the UI thread, while FConnections maps each live connection to its
 * channel under FOnlineUserLock.
 */
#include "server/host/uServerContainer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMetaObject>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QToolBar>
#include <QVBoxLayout>
#include <cstdio>
#include <stdexcept>

#include "platform/ini/ini_file.h"
#include "server/dbconfig/uAppPath.h"
#include "server/host/uDSServerClass.h"
#include "server/host/uPasswordProtect.h"
#include "server/pools/uFDPools.h"

namespace {

QString Q(std::string_view s) {
  // The explicit length lets a string_view that is not null-terminated be converted from UTF-8.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string S(const QString& s) { return s.toStdString(); }

constexpr const char* kLoggedOn = "登录服务器";
constexpr const char* kLeft = "离开服务器";
constexpr const char* kStranger = "有陌生用户登录，请管理员注意！";
constexpr const char* kStarted = "服务启动完成";
constexpr const char* kPort = "端口：";
constexpr const char* kStopped = "服务关闭完成";
// The toolbar's start action and the tray's N4 share this caption; N4 switches to
// kCaptionDisconnect while the service runs.
constexpr const char* kCaptionStart = "启动服务";
constexpr const char* kCaptionDisconnect = "断开服务";

}  // namespace

TFrmDataSnap::TFrmDataSnap(TOptions options, QWidget* parent)
    : QMainWindow(parent), FOptions(std::move(options)) {
  // The controls must exist before FormCreate, which fills them and starts the service.
  BuildWindow();
  FormCreate();
}

TFrmDataSnap::~TFrmDataSnap() {
  // FormDestroy.
  StopServer();
  DSServer1.reset();  // before an own pool manager goes
  // Resetting the map under the lock makes any late connect or disconnect callback find it null
  // and return.
  std::lock_guard<std::mutex> lock(FOnlineUserLock);
  FConnections.reset();
}

// ---------------------------------------------------------------------------
// The window and its controls.

void TFrmDataSnap::BuildWindow() {
  // The flags leave out a maximize button.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSize(9);
  setFont(font);

  auto* bar = new QToolBar(this);
  bar->setObjectName("ToolBar1");
  bar->setMovable(false);
  bar->setIconSize(QSize(24, 24));
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  B_Start = bar->addAction(style()->standardIcon(QStyle::SP_MediaPlay), Q(kCaptionStart));
  B_Start->setObjectName("B_Start");
  B_Stop = bar->addAction(style()->standardIcon(QStyle::SP_MediaStop), Q("停止服务"));
  B_Stop->setObjectName("B_Stop");
  // The stop action starts disabled; SetServiceState swaps the two actions' enabled states as the
  // service starts and stops.
  B_Stop->setEnabled(false);
  addToolBar(Qt::TopToolBarArea, bar);
  // Each action handler goes through Guarded, so a thrown std::exception becomes an error box
  // instead of leaving the event loop.
  connect(B_Start, &QAction::triggered, this, [this] { Guarded([this] { B_StartClick(); }); });
  connect(B_Stop, &QAction::triggered, this, [this] { Guarded([this] { B_StopClick(); }); });

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->addTab(BuildPage0(), Q("服务信息"));
  PageControl1->addTab(BuildPage1(), Q("服务器日志"));
  PageControl1->addTab(BuildPage2(), Q("服务器配置"));
  PageControl1->addTab(BuildPage3(), Q("数据维护"));
  PageControl1->setCurrentIndex(0);
  setCentralWidget(PageControl1);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusPanel0 = new QLabel(StatusBar1);
  StatusPanel0->setFixedWidth(100);
  StatusPanel1 = new QLabel(StatusBar1);
  StatusPanel1->setMinimumWidth(50);
  StatusBar1->addWidget(StatusPanel0);
  StatusBar1->addWidget(StatusPanel1, 1);
  setStatusBar(StatusBar1);

  PopupMenu1 = new QMenu(this);
  N1 = PopupMenu1->addAction(Q("退出程序"));
  N4 = PopupMenu1->addAction(Q(kCaptionStart));
  N5 = PopupMenu1->addAction(Q("数据维护"));
  N2 = PopupMenu1->addAction(Q("服务信息"));
  connect(N1, &QAction::triggered, this, [this] { Guarded([this] { N1Click(); }); });
  connect(N4, &QAction::triggered, this, [this] { Guarded([this] { N4Click(); }); });
  connect(N5, &QAction::triggered, this, [this] { Guarded([this] { N5Click(); }); });
  connect(N2, &QAction::triggered, this, [this] { Guarded([this] { N2Click(); }); });

  TrayIcon1 = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveNetIcon), this);
  TrayIcon1->setContextMenu(PopupMenu1);
  // Only a double-click on the tray icon does anything; the context menu is PopupMenu1.
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
          });
  setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));

  // The 537 by 393 size is for the pages alone; the toolbar and status bar heights are added on
  // top.
  resize(537, 393 + bar->sizeHint().height() + StatusBar1->sizeHint().height());
}

QWidget* TFrmDataSnap::BuildPage0() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* top = new QHBoxLayout;
  Start = new QCheckBox(Q("开机运行"), page);
  Start->setObjectName("Start");
  // Checked by default; LoadSettings replaces this with the stored SVRStart value when the file
  // loads.
  Start->setChecked(true);
  // clicked, unlike toggled, is not emitted by setChecked, so loading settings does not write
  // SVRStart back.
  connect(Start, &QCheckBox::clicked, this, [this] { Guarded([this] { StartClick(); }); });
  top->addWidget(Start);
  top->addStretch(1);
  top->addWidget(new QLabel(Q("在线用户数："), page));
  E_UserCount = new QLineEdit(QStringLiteral("0"), page);
  E_UserCount->setObjectName("E_UserCount");
  E_UserCount->setReadOnly(true);
  QFont count_font;
  count_font.setFamilies(
      {Q("宋体"), QStringLiteral("SimSun"), QStringLiteral("Noto Serif CJK SC")});
  count_font.setPointSize(12);
  E_UserCount->setFont(count_font);
  E_UserCount->setFixedWidth(80);
  top->addWidget(E_UserCount);
  layout->addLayout(top);

  auto* group = new QGroupBox(Q("在线用户"), page);
  auto* glayout = new QVBoxLayout(group);
  // Columns are id, address and login time; Apply finds the row to delete by matching column 0
  // against the channel id.
  tbClient = new QStandardItemModel(0, 3, this);
  tbClient->setObjectName("tbClient");
  tbClient->setHorizontalHeaderLabels({Q("用户ID"), Q("用户IP地址"), Q("登录时间")});
  DBGrid3 = new QTableView(group);
  DBGrid3->setObjectName("DBGrid3");
  DBGrid3->setModel(tbClient);
  DBGrid3->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DBGrid3->setSelectionBehavior(QAbstractItemView::SelectRows);
  DBGrid3->verticalHeader()->setVisible(false);
  DBGrid3->horizontalHeader()->setStretchLastSection(true);
  DBGrid3->setColumnWidth(0, 80);
  DBGrid3->setColumnWidth(1, 180);
  glayout->addWidget(DBGrid3);
  layout->addWidget(group, 1);
  return page;
}

QWidget* TFrmDataSnap::BuildPage1() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  M_Log = new QPlainTextEdit(page);
  M_Log->setObjectName("M_Log");
  M_Log->setReadOnly(true);
  M_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  M_Log->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(M_Log);
  return page;
}

QWidget* TFrmDataSnap::BuildPage2() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* group = new QGroupBox(Q("服务配置"), page);
  auto* form = new QFormLayout(group);
  E_SVRUSERNAME = new QLineEdit(Q(settings_key::SVRUSERNAME.Default), group);
  E_SVRUSERNAME->setObjectName("E_SVRUSERNAME");
  E_SVRPASSWORD = new QLineEdit(group);
  E_SVRPASSWORD->setObjectName("E_SVRPASSWORD");
  E_SVRPASSWORD->setEchoMode(QLineEdit::Password);
  E_SVRPASSWORD->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
  E_SVROPENPORT = new QLineEdit(Q(settings_key::SVROPENPORT.Default), group);
  E_SVROPENPORT->setObjectName("E_SVROPENPORT");
  form->addRow(Q("服务账号:"), E_SVRUSERNAME);
  form->addRow(Q("服务密码:"), E_SVRPASSWORD);
  form->addRow(Q("服务端口："), E_SVROPENPORT);
  Button2 = new QPushButton(Q("保存"), group);
  Button2->setObjectName("Button2");
  form->addRow(QString(), Button2);
  connect(Button2, &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(); }); });
  // Log-ins are checked against what the page holds now, saved or not.
  auto sync = [this] { FAccount.Set(S(E_SVRUSERNAME->text()), S(E_SVRPASSWORD->text())); };
  // textChanged also fires on setText, so values put in by FormCreate and LoadSettings reach
  // FAccount too, not only typing.
  connect(E_SVRUSERNAME, &QLineEdit::textChanged, this, sync);
  connect(E_SVRPASSWORD, &QLineEdit::textChanged, this, sync);
  layout->addWidget(group);
  layout->addStretch(1);
  return page;
}

QWidget* TFrmDataSnap::BuildPage3() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);

  auto* path_row = new QHBoxLayout;
  path_row->addWidget(new QLabel(Q("备份文件保存到:"), page));
  edtPath = new QLineEdit(page);
  edtPath->setObjectName("edtPath");
  path_row->addWidget(edtPath, 1);
  Button5 = new QPushButton(QStringLiteral("..."), page);
  Button5->setObjectName("Button5");
  Button5->setFixedWidth(32);
  path_row->addWidget(Button5);
  layout->addLayout(path_row);

  // Button ids follow the item index, so checkedId gives the stored setting value directly, and -1
  // when nothing is checked.
  auto make_radio_group = [page](const QString& title, const QStringList& items, QGroupBox** box) {
    *box = new QGroupBox(title, page);
    auto* row = new QHBoxLayout(*box);
    auto* group = new QButtonGroup(*box);
    for (int i = 0; i < items.size(); ++i) {
      auto* radio = new QRadioButton(items[i], *box);
      group->addButton(radio, i);
      row->addWidget(radio);
    }
    return group;
  };
  BackupType = make_radio_group(
      Q("自动备份"), {Q("不备份"), Q("每小时"), Q("每天"), Q("每周"), Q("每月")}, &BackupTypeBox);
  BackupType->setObjectName("BackupType");
  // CmbWeek gets no initial choice, so its checkedId is -1 until one is picked, which the
  // EveryWeek range allows.
  BackupType->button(0)->setChecked(true);
  layout->addWidget(BackupTypeBox);
  CmbWeek = make_radio_group(
      Q("星期"),
      {Q("星期天"), Q("星期一"), Q("星期二"), Q("星期三"), Q("星期四"), Q("星期五"), Q("星期六")},
      &CmbWeekBox);
  CmbWeek->setObjectName("CmbWeek");
  layout->addWidget(CmbWeekBox);

  auto* when = new QHBoxLayout;
  Label10 = new QLabel(Q("日期"), page);
  EdtDay = new QSpinBox(page);
  EdtDay->setObjectName("EdtDay");
  // Spin ranges come from the keys, so a clamped loaded value always fits its box.
  EdtDay->setRange(settings_key::EveryMonth.Min, settings_key::EveryMonth.Max);
  Label11 = new QLabel(Q("时间"), page);
  EdtTime = new QSpinBox(page);
  EdtTime->setObjectName("EdtTime");
  EdtTime->setRange(settings_key::EveryDay.Min, settings_key::EveryDay.Max);
  EdtMinute = new QSpinBox(page);
  EdtMinute->setObjectName("EdtMinute");
  EdtMinute->setRange(settings_key::EveryTime.Min, settings_key::EveryTime.Max);
  when->addWidget(Label10);
  when->addWidget(EdtDay);
  when->addSpacing(16);
  when->addWidget(Label11);
  when->addWidget(EdtTime);
  when->addWidget(new QLabel(QStringLiteral(":"), page));
  when->addWidget(EdtMinute);
  when->addStretch(1);
  layout->addLayout(when);

  auto* buttons = new QHBoxLayout;
  Button4 = new QPushButton(Q("手动备份"), page);
  Button4->setObjectName("Button4");
  Button1 = new QPushButton(Q("数据库设置"), page);
  Button1->setObjectName("Button1");
  buttons->addWidget(Button4);
  buttons->addWidget(Button1);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  layout->addStretch(1);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(1000);
  return page;
}

void TFrmDataSnap::showEvent(QShowEvent* event) {
  // The window is centred only on its first show; later show after hide keeps wherever the
  // operator moved it.
  if (!FCentered) {
    FCentered = true;
    if (QScreen* screen = this->screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  QMainWindow::showEvent(event);
}

// ---------------------------------------------------------------------------
// Start-up, closing, tray.

void TFrmDataSnap::FormCreate() {
  if (AppPath.empty()) SetAppPathFromExecutable();
  FConfigPath = AppPath + std::string(kConfigFileName);
  // The account copy starts from the installation's default password, so a
  // settings file that cannot be read leaves no empty password behind.
  auto default_password = InstallationDefaultPassword(AppPath);
  // When no default password file can be read or made, a random password stands in for this run
  // and is stored nowhere.
  E_SVRPASSWORD->setText(default_password.ok() ? Q(default_password.value()) : Q(RandomPassword()));
  FAccount.Set(S(E_SVRUSERNAME->text()), S(E_SVRPASSWORD->text()));
  setWindowTitle(Q(settings_key::Caption.Default));
  // LoadSettings may replace the account with the stored one; the password edit's textChanged
  // keeps FAccount in step.
  LoadSettings();
  // The map must exist before the server gets callbacks, since both callbacks return early on a
  // null map.
  FConnections = std::make_unique<
      std::unordered_map<const tarvel::transport::Connection*, tarvel::transport::Channel>>();

  DSServer1 = std::make_unique<tarvel::transport::TcpServer>();
  DSServer1->SetOnConnect(
      [this](tarvel::transport::Connection& c, const tarvel::transport::Channel& ch) {
        DSTCPServerTransport1Connect(c, ch);
      });
  DSServer1->SetOnDisconnect(
      [this](tarvel::transport::Connection& c) { DSTCPServerTransport1Disconnect(c); });
  DSServer1->SetOnUserAuthenticate([this](const std::string& user, const std::string& password,
                                          bool& valid, std::vector<std::string>& roles) {
    DSAuthenticationManager1UserAuthenticate(user, password, valid, roles);
  });
  DSServer1->SetOnUserAuthorize([this](const tarvel::transport::AuthorizeEvent& e, bool& valid) {
    DSAuthenticationManager1UserAuthorize(e, valid);
  });
  // A pool manager passed in options is used as it is; otherwise an own one is made and
  // configured, and the destructor resets DSServer1 before it goes.
  TPoolManager* pool = FOptions.PoolManager;
  if (pool == nullptr) {
    FOwnPoolManager = std::make_unique<TPoolManager>();
    SetServerModuleInstanceClass(*FOwnPoolManager);
    pool = FOwnPoolManager.get();
  }
  DSServer1->RegisterClass(DSServerClass1(*pool));

  TrayIcon1->setToolTip(windowTitle());
  // The tray icon is shown only when not headless and the desktop offers a tray.
  if (!FOptions.Headless && QSystemTrayIcon::isSystemTrayAvailable()) TrayIcon1->show();

  // The service starts at once; a failure shows its error box and sets FShowAtStartUp instead of
  // ending construction.
  try {
    B_StartClick();
    FShowAtStartUp = false;
  } catch (const std::exception& e) {
    ShowErrorBox(e.what());
    FShowAtStartUp = true;
  }
}

void TFrmDataSnap::closeEvent(QCloseEvent* event) {
  // The close is always refused, so the window is never destroyed here; it hides only when
  // FormClose succeeded, and stays visible after a failure so the error is seen.
  event->ignore();
  if (FormClose()) hide();
}

bool TFrmDataSnap::FormClose() {
  std::string program = FOptions.ProgramPath;
  if (program.empty()) program = QCoreApplication::applicationFilePath().toStdString();
  // The autostart entry is written first; when that fails no backup setting is written.
  tarvel::Status s = TAutoStartEntry(program).Apply(Start->isChecked());
  if (!s.ok()) {
    ShowErrorBox(s.message());
    return false;
  }
  tarvel::IniFile ini(FConfigPath);
  using namespace settings_key;
  // The member radio group and the settings key are both named BackupType, so both are qualified.
  // A group with nothing chosen stores -1.
  const std::pair<const TSettingKey*, int32_t> numbers[] = {
      {&settings_key::BackupType, this->BackupType->checkedId()},
      {&EveryTime, EdtMinute->value()},
      {&EveryDay, EdtTime->value()},
      {&EveryWeek, CmbWeek->checkedId()},
      {&EveryMonth, EdtDay->value()},
  };
  // Writing stops at the first failure; keys already written stay written.
  for (const auto& [key, value] : numbers) {
    s = ini.WriteInteger(key->Section, key->Name, value);
    if (!s.ok()) {
      ShowErrorBox(s.message());
      return false;
    }
  }
  s = ini.WriteString(bakpath.Section, bakpath.Name, S(edtPath->text()));
  if (!s.ok()) {
    ShowErrorBox(s.message());
    return false;
  }
  return true;
}

void TFrmDataSnap::TrayIcon1DblClick() {
  if (isVisible()) {
    hide();
  } else {
    ShowFromOtherCopy();
  }
}

void TFrmDataSnap::ShowFromOtherCopy() {
  // showNormal restores a minimized window; raise and activateWindow then bring it to the front.
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void TFrmDataSnap::N1Click() {
  // exit() rather than quit(): ending the loop must not close (and so
  // save) the window.
  QCoreApplication::exit(0);
}

void TFrmDataSnap::N5Click() {
  ShowFromOtherCopy();
  // Index 3 is the fourth page added, the data maintenance page; N2Click uses 0, the service
  // information page.
  PageControl1->setCurrentIndex(3);
}

void TFrmDataSnap::N2Click() {
  ShowFromOtherCopy();
  PageControl1->setCurrentIndex(0);
}

void TFrmDataSnap::N4Click() {
  if (ServiceStarted()) {
    // N4 toggles the service; its caption is switched by B_StartClick and B_StopClick.
    B_StopClick();
  } else {
    B_StartClick();
  }
}

// ---------------------------------------------------------------------------
// Settings.

void TFrmDataSnap::SelectRadio(QButtonGroup* group, int index) {
  // An exclusive group will not uncheck its checked button, so exclusivity is off while all
  // buttons are cleared.
  if (index < 0) {
    group->setExclusive(false);
    for (QAbstractButton* b : group->buttons()) b->setChecked(false);
    group->setExclusive(true);
  } else if (QAbstractButton* b = group->button(index)) {
    b->setChecked(true);
  }
}

void TFrmDataSnap::LoadSettings() {
  tarvel::IniFile ini(FConfigPath);
  auto doc = ini.Load();
  if (!doc.ok()) return;  // the controls keep their initial contents
  using namespace settings_key;
  auto text = [&](const TSettingKey& key) {
    auto v = doc->Get(key.Section, key.Name);
    return v ? *v : std::string(key.Default);
  };
  // A missing or unparsable value takes the parsed default, and an unparsable default gives 0.
  // EveryMonth's default "0" becomes 0 here, and the clamp below raises it to 1.
  auto integer = [&](const TSettingKey& key) {
    auto v = doc->Get(key.Section, key.Name);
    int32_t def = tarvel::ParseIniInteger(key.Default).value_or(0);
    return v ? tarvel::ParseIniInteger(*v).value_or(def) : def;
  };
  setWindowTitle(Q(text(Caption)));
  E_SVRUSERNAME->setText(Q(text(SVRUSERNAME)));
  // The password changes only when the key is present; without it the default password stays.
  if (auto stored = doc->Get(SVRPASSWORD.Section, SVRPASSWORD.Name)) {
    auto password = UnprotectPassword(*stored, AppPath);
    if (password.ok()) {
      E_SVRPASSWORD->setText(Q(password.value()));
    } else {
      // A value sealed by another installation (or damaged) keeps the
      // default password; the other settings still load.
      std::fprintf(stderr, "TarvelServer: %s; the default password applies\n",
                   password.message().c_str());
    }
  }
  E_SVROPENPORT->setText(Q(text(SVROPENPORT)));
  Start->setChecked(integer(SVRStart) != 0);
  // Out-of-range values are pulled in: a stored 9 gives 4, and -5 gives -1, which clears the
  // group.
  int type = ClampSetting(settings_key::BackupType, integer(settings_key::BackupType));
  SelectRadio(this->BackupType, type);
  // A type other than the initial one acts as if the operator chose it.
  if (type > 0) emit this->BackupType->idClicked(type);
  EdtMinute->setValue(ClampSetting(EveryTime, integer(EveryTime)));
  EdtTime->setValue(ClampSetting(EveryDay, integer(EveryDay)));
  SelectRadio(CmbWeek, ClampSetting(EveryWeek, integer(EveryWeek)));
  EdtDay->setValue(ClampSetting(EveryMonth, integer(EveryMonth)));
  auto path = doc->Get(bakpath.Section, bakpath.Name);
  // A missing bakpath becomes AppPath followed by BackupData; a present value, even an empty one,
  // is used as it is.
  edtPath->setText(Q(path ? *path : AppPath + std::string(bakpath.Default)));
}

void TFrmDataSnap::Button2Click() {
  tarvel::IniFile ini(FConfigPath);
  using namespace settings_key;
  // User, sealed password and port are written in that order, each only if the previous write
  // succeeded; earlier writes stay when a later one fails.
  tarvel::Status s =
      ini.WriteString(SVRUSERNAME.Section, SVRUSERNAME.Name, S(E_SVRUSERNAME->text()));
  if (s.ok()) {
    // A failure to seal is reported as a write failure naming the settings file, and no password
    // is written.
    auto sealed = ProtectPassword(S(E_SVRPASSWORD->text()), AppPath);
    s = sealed.ok() ? ini.WriteString(SVRPASSWORD.Section, SVRPASSWORD.Name, sealed.value())
                    : tarvel::Status::Error("Unable to write to " + FConfigPath);
  }
  if (s.ok()) s = ini.WriteString(SVROPENPORT.Section, SVROPENPORT.Name, S(E_SVROPENPORT->text()));
  // The throw reaches Guarded's error box; a new port takes effect only at the next start, which
  // reads the edit again.
  if (!s.ok()) throw std::runtime_error(s.message());
  MessageBox(QMessageBox::Information, Q("注意！"), Q("安全配置被修改！"));
}

void TFrmDataSnap::StartClick() {
  // Only SVRStart is written here, at each click; the autostart entry itself changes when the
  // window is closed.
  tarvel::Status s = tarvel::IniFile(FConfigPath)
                         .WriteBool(settings_key::SVRStart.Section, settings_key::SVRStart.Name,
                                    Start->isChecked());
  if (!s.ok()) throw std::runtime_error(s.message());
}

// ---------------------------------------------------------------------------
// Messages.

void TFrmDataSnap::MessageBox(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  // An injected callback wins; headless mode prints to stderr; otherwise a modal box is parented
  // to the window only while it is visible.
  if (FOptions.MessageBox) {
    FOptions.MessageBox(icon, caption, text);
  } else if (FOptions.Headless) {
    std::fprintf(stderr, "%s: %s\n", S(caption).c_str(), S(text).c_str());
  } else {
    QMessageBox box(icon, caption, text, QMessageBox::Ok, isVisible() ? this : nullptr);
    box.exec();
  }
}

void TFrmDataSnap::ShowErrorBox(const std::string& message) {
  MessageBox(QMessageBox::Critical, Q("服务器"), Q(ErrorBoxText(message)));
}

void TFrmDataSnap::Guarded(const std::function<void()>& handler) {
  // Only std::exception is caught; anything else propagates from the handler.
  try {
    handler();
  } catch (const std::exception& e) {
    ShowErrorBox(e.what());
  }
}

// ---------------------------------------------------------------------------
// The service.

void TFrmDataSnap::SetServiceState(bool running) {
  B_Start->setEnabled(!running);
  B_Stop->setEnabled(running);
}

void TFrmDataSnap::B_StartClick() {
  // The port is read from the edit at each start, so text such as abc starts on 211.
  const int64_t port = PortFromText(S(E_SVROPENPORT->text()));
  DSServer1->SetPort(port);
  tarvel::Status s = DSServer1->Start();
  // A failed start throws before any log line or state change, so the buttons keep their stopped
  // state.
  if (!s.ok()) throw std::runtime_error(s.message());
  AddLog(kStarted);
  AddLog(kPort + std::to_string(port));
  SetServiceState(true);
  N4->setText(Q(kCaptionDisconnect));
}

void TFrmDataSnap::B_StopClick() {
  // The map is cleared only after Stop, and queued changes are applied before the rows are
  // removed, so an AddRow queued by a connection thread cannot reappear in the emptied table.
  DSServer1->Stop();
  AddLog(kStopped);
  SetServiceState(false);
  {
    std::lock_guard<std::mutex> lock(FOnlineUserLock);
    FConnections->clear();
  }
  ApplyPending();
  tbClient->removeRows(0, tbClient->rowCount());
  E_UserCount->setText(QStringLiteral("0"));
  FreeOneIdleFDObjectPerPool();
  N4->setText(Q(kCaptionStart));
}

void TFrmDataSnap::StopServer() {
  // The null check lets the destructor call this whatever FormCreate got done.
  if (DSServer1) DSServer1->Stop();
}

// ---------------------------------------------------------------------------
// Sessions (connection threads).

void TFrmDataSnap::DSTCPServerTransport1Connect(tarvel::transport::Connection& connection,
                                                const tarvel::transport::Channel& channel) {
  std::string address;
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(FOnlineUserLock);
    if (!FConnections) return;
    // The address is ip:port and the channel id becomes the row key that the disconnect uses to
    // delete the row.
    address = channel.IpAddress + ":" + channel.ClientPort;
    id = channel.Id;
    (*FConnections)[&connection] = channel;
  }
  // This runs on a connection thread, so the log and table go through Post.
  AddLog(address + kLoggedOn);
  Post(TAddRow{id, address, QDateTime::currentDateTime()});
  Post(TShowCount{});
}

void TFrmDataSnap::DSTCPServerTransport1Disconnect(tarvel::transport::Connection& connection) {
  tarvel::transport::Channel channel;
  {
    std::lock_guard<std::mutex> lock(FOnlineUserLock);
    if (!FConnections) return;
    auto it = FConnections->find(&connection);
    // A connection already cleared by B_StopClick is not found, so nothing is logged or posted for
    // it.
    if (it == FConnections->end()) return;
    channel = it->second;
    FConnections->erase(it);
  }
  Post(TDeleteRow{channel.Id});
  AddLog(channel.IpAddress + ":" + channel.ClientPort + kLeft);
  FreeOneIdleFDObjectPerPool();
  Post(TShowCount{});
}

void TFrmDataSnap::DSAuthenticationManager1UserAuthenticate(const std::string& User,
                                                            const std::string& Password,
                                                            bool& valid,
                                                            std::vector<std::string>& UserRoles) {
  valid = FAccount.Check(User, Password);
  if (valid) {
    // Each successful log-in gets the single role admins; a failed one is logged.
    UserRoles.push_back("admins");
  } else {
    AddLog(kStranger);
  }
}

void TFrmDataSnap::DSAuthenticationManager1UserAuthorize(const tarvel::transport::AuthorizeEvent&,
                                                         bool& valid) {
  // Every request from an authenticated connection is allowed.
  valid = true;
}

// ---------------------------------------------------------------------------
// The log and the hand-over to the UI thread.

void TFrmDataSnap::AddLog(const std::string& LogStr) {
  // The time is taken on the calling thread, so the line shows when the event happened, not when
  // the UI applies it.
  Post(TLogLine{FormatLogLine(std::chrono::system_clock::now(), LogStr)});
}

void TFrmDataSnap::Post(TUiChange change) {
  if (QThread::currentThread() == thread()) {
    // On the UI thread, queued changes are applied first so this one follows them in order.
    ApplyPending();
    Apply(change);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FPendingLock);
    FPending.push_back(std::move(change));
  }
  // One queued call is made per change; a call that finds the queue already drained returns at
  // once.
  QMetaObject::invokeMethod(
      this, [this] { ApplyPending(); }, Qt::QueuedConnection);
}

void TFrmDataSnap::ApplyPending() {
  for (;;) {
    TUiChange change;
    {
      std::lock_guard<std::mutex> lock(FPendingLock);
      if (FPending.empty()) return;
      change = std::move(FPending.front());
      // Each change is taken under the lock and applied after it is released, so connection
      // threads are not held up by widget work.
      FPending.pop_front();
    }
    Apply(change);
  }
}

void TFrmDataSnap::Apply(TUiChange& change) {
  if (auto* line = std::get_if<TLogLine>(&change)) {
    M_Log->appendPlainText(Q(line->Line));
    // Headless runs mirror each log line to stdout, flushed per line.
    if (FOptions.Headless) {
      std::fprintf(stdout, "%s\n", line->Line.c_str());
      std::fflush(stdout);
    }
  } else if (auto* row = std::get_if<TAddRow>(&change)) {
    QList<QStandardItem*> items;
    // The row keeps the whole address, also past 20 characters (IPv6).
    items << new QStandardItem(QString::number(row->Id));
    auto* ip = new QStandardItem(Q(row->Ip));
    ip->setToolTip(Q(row->Ip));
    items << ip;
    items << new QStandardItem(row->LoginTime.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    tbClient->appendRow(items);
  } else if (auto* del = std::get_if<TDeleteRow>(&change)) {
    const QString id = QString::number(del->Id);
    for (int r = 0; r < tbClient->rowCount(); ++r) {
      // The first row whose id matches is removed; with no match the table is left as it is.
      if (tbClient->item(r, 0)->text() == id) {
        tbClient->removeRow(r);
        break;
      }
    }
  } else {
    // The count shown is the table's row count, not the size of FConnections.
    E_UserCount->setText(QString::number(tbClient->rowCount()));
  }
}
