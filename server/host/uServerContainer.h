// The main window TFrmDataSnap: tool bar, the four pages, status bar, tray
// icon and menu; the settings it loads and saves (CONFIG.CFG, the
// start-at-log-on entry); the service it starts and stops; the session
// records (connection map, online-user table and count) and the server log.
// Thread-safety: the window and its controls belong to the UI thread.
// AddLog and the transport handlers may run on any thread: they hand their
// changes to the UI thread, which applies them in the order they were made.
// FConnections is guarded by FOnlineUserLock; the account copy by its own
// lock.  No code holds one of these locks while taking another.
#pragma once

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/transport/tcp_server.h"
#include "server/host/uObjPoolMgr.h"
#include "server/host/uServerConfig.h"

class TFrmDataSnap : public QMainWindow {
  Q_OBJECT

 public:
  // Shows a message box: icon, caption, text.  Tests and the headless mode
  // put their own in place of the modal box.
  using TMessageBoxFn =
      std::function<void(QMessageBox::Icon icon, const QString& caption, const QString& text)>;

  struct TOptions {
    // No display: log lines also go to standard output, message boxes to
    // standard error, and there is no tray icon.
    bool Headless = false;
    // Shows message boxes; empty: a modal QMessageBox (or standard error
    // when headless).
    TMessageBoxFn MessageBox;
    // The program file (for the start-at-log-on entry); empty: the running
    // executable.
    std::string ProgramPath;
    // The server-module instance pool, made before the window and
    // destroyed after it; null: the window makes its own.
    TPoolManager* PoolManager = nullptr;
  };

  // FormCreate: sets AppPath (unless already set, as tests do), loads the
  // settings, creates the connection map, sets the tray hint and starts
  // the service.  Whether the window is to be shown at start-up is then
  // ShowAtStartUp().
  explicit TFrmDataSnap(TOptions options, QWidget* parent = nullptr);
  // FormDestroy: stops the service and destroys the connection map.
  ~TFrmDataSnap() override;

  TFrmDataSnap(const TFrmDataSnap&) = delete;
  TFrmDataSnap& operator=(const TFrmDataSnap&) = delete;

  // Appends "<local time>>>><LogStr>" to M_Log.  Any thread.
  void AddLog(const std::string& LogStr);

  // Service (UI thread).  B_StartClick throws std::runtime_error with the
  // transport's message when the service cannot start.
  void B_StartClick();
  void B_StopClick();
  void N4Click();
  // Tray menu and icon.
  void N1Click();
  void N2Click();
  void N5Click();
  void TrayIcon1DblClick();
  // Settings.
  void LoadSettings();
  void Button2Click();
  void StartClick();

  // The standard error box: caption "服务器", text with the "." rule.
  void ShowErrorBox(const std::string& message);

  // False when the automatic start at creation failed: then the window is
  // shown at start-up.
  bool ShowAtStartUp() const { return FShowAtStartUp; }
  bool ServiceStarted() const { return DSServer1 && DSServer1->Started(); }
  // The port the service listens on while it runs, else 0.
  uint16_t ListeningPort() const { return DSServer1 ? DSServer1->BoundPort() : 0; }
  // Stops the service without touching the window (program exit).
  void StopServer();
  // Another copy of the program asked this one to show itself.
  void ShowFromOtherCopy();
  // Applies the changes that worker threads handed over so far.
  void ApplyPending();

  // Tool bar.
  QAction* B_Start = nullptr;
  QAction* B_Stop = nullptr;
  QTabWidget* PageControl1 = nullptr;
  // Page 0 "服务信息".
  QCheckBox* Start = nullptr;
  QLineEdit* E_UserCount = nullptr;
  QTableView* DBGrid3 = nullptr;
  QStandardItemModel* tbClient = nullptr;  // columns ID, IP, LoginTime
  // Page 1 "服务器日志".
  QPlainTextEdit* M_Log = nullptr;
  // Page 2 "服务器配置".
  QLineEdit* E_SVRUSERNAME = nullptr;
  QLineEdit* E_SVRPASSWORD = nullptr;
  QLineEdit* E_SVROPENPORT = nullptr;
  QPushButton* Button2 = nullptr;
  // Page 3 "数据维护": controls of the backup and the database settings.
  QLineEdit* edtPath = nullptr;
  QPushButton* Button5 = nullptr;
  QGroupBox* BackupTypeBox = nullptr;
  QButtonGroup* BackupType = nullptr;  // ids 0..4; checkedId() -1: nothing chosen
  QGroupBox* CmbWeekBox = nullptr;
  QButtonGroup* CmbWeek = nullptr;  // ids 0 (Sunday)..6
  QLabel* Label10 = nullptr;
  QSpinBox* EdtDay = nullptr;
  QLabel* Label11 = nullptr;
  QSpinBox* EdtTime = nullptr;
  QSpinBox* EdtMinute = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* Button1 = nullptr;
  QTimer* Timer1 = nullptr;
  // Status bar with two panels.
  QStatusBar* StatusBar1 = nullptr;
  QLabel* StatusPanel0 = nullptr;
  QLabel* StatusPanel1 = nullptr;
  // Tray.
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* N1 = nullptr;
  QAction* N4 = nullptr;
  QAction* N5 = nullptr;
  QAction* N2 = nullptr;

 protected:
  // FormClose: saves the start-at-log-on entry and the backup schedule,
  // then hides the window instead of closing it.
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // One change handed to the UI thread.
  struct TLogLine {
    std::string Line;
  };
  struct TAddRow {
    int32_t Id;
    std::string Ip;
    QDateTime LoginTime;
  };
  struct TDeleteRow {
    int32_t Id;
  };
  struct TShowCount {};
  using TUiChange = std::variant<TLogLine, TAddRow, TDeleteRow, TShowCount>;

  void BuildWindow();
  QWidget* BuildPage0();
  QWidget* BuildPage1();
  QWidget* BuildPage2();
  QWidget* BuildPage3();
  void FormCreate();
  bool FormClose();
  void SetServiceState(bool running);
  void SelectRadio(QButtonGroup* group, int index);
  void MessageBox(QMessageBox::Icon icon, const QString& caption, const QString& text);
  // Runs an event handler; an error it raises goes to the standard error box.
  void Guarded(const std::function<void()>& handler);

  // Hands a change to the UI thread, or applies it there and then.
  void Post(TUiChange change);
  void Apply(TUiChange& change);

  // Transport events (connection threads).
  void DSTCPServerTransport1Connect(tarvel::transport::Connection& connection,
                                    const tarvel::transport::Channel& channel);
  void DSTCPServerTransport1Disconnect(tarvel::transport::Connection& connection);
  void DSAuthenticationManager1UserAuthenticate(const std::string& User,
                                                const std::string& Password, bool& valid,
                                                std::vector<std::string>& UserRoles);
  void DSAuthenticationManager1UserAuthorize(const tarvel::transport::AuthorizeEvent& event,
                                             bool& valid);

  TOptions FOptions;
  bool FShowAtStartUp = false;
  bool FCentered = false;
  std::string FConfigPath;

  std::unique_ptr<TPoolManager> FOwnPoolManager;  // when none was given
  std::unique_ptr<tarvel::transport::TcpServer> DSServer1;

  // The online-user lock.
  std::mutex FOnlineUserLock;
  // connection -> its channel; guarded by FOnlineUserLock.
  std::unique_ptr<
      std::unordered_map<const tarvel::transport::Connection*, tarvel::transport::Channel>>
      FConnections;

  TAccountCopy FAccount;

  // Changes handed over by worker threads, oldest first.
  std::mutex FPendingLock;
  std::deque<TUiChange> FPending;  // guarded by FPendingLock
};
