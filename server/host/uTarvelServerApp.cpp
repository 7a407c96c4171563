#include "server/host/uTarvelServerApp.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "server/backup/uFDACBackup.h"
#include "server/dbconfig/uAppPath.h"
#include "server/dbconfig/uSetFDConnection.h"
#include "server/host/uDSServerClass.h"
#include "server/host/uObjPoolMgr.h"
#include "server/host/uPasswordProtect.h"
#include "server/host/uServerContainer.h"
#include "server/host/uSingleInstance.h"
#include "server/pools/uFDPools.h"

namespace {

int g_signal_fds[2] = {-1, -1};

void OnTerminateSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = write(g_signal_fds[0], &c, 1);
}

bool WantsHeadless(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return true;
  }
  const char* platform = getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && std::strcmp(platform, "offscreen") == 0) return true;
  const char* display = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0');
}

}  // namespace

int RunTarvelServer(int argc, char** argv) {
  const bool headless = WantsHeadless(argc, argv);
  if (headless) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  // 1. The resource pools, then the instance pool.
  TFDPoolsLifetime pools;
  auto pool_manager = std::make_unique<TPoolManager>();
  SetServerModuleInstanceClass(*pool_manager);

  // 2. Only one copy: a later one hands over to the first and ends.
  TSingleInstance single;
  if (!single.Claim()) return 0;

  // 3, 4. The application object, no taskbar entry of its own.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("服务器"));
  QApplication::setQuitOnLastWindowClosed(false);
  single.Listen();

  if (headless) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) == 0) {
      struct sigaction sa {};
      sa.sa_handler = OnTerminateSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGTERM, &sa, nullptr);
      sigaction(SIGINT, &sa, nullptr);
    }
  }

  // 5. The main window: AppPath, settings, map, tray hint, service.
  SetAppPathFromExecutable();
  bool created = false;
  auto default_password = InstallationDefaultPassword(AppPath, &created);
  if (created) {
    std::fprintf(stderr, "TarvelServer: no default password was installed; a new one is in %s%s\n",
                 AppPath.c_str(), std::string(kDefaultPasswordFileName).c_str());
  }
  TFrmDataSnap::TOptions options;
  options.Headless = headless;
  options.PoolManager = pool_manager.get();
  auto* form = new TFrmDataSnap(std::move(options));
  // The backup page's handlers; a stored schedule starts its timer here.
  new TFDACBackup(TBackupControls::From(*form), form);
  QObject::connect(&single, &TSingleInstance::ShowRequested, form,
                   &TFrmDataSnap::ShowFromOtherCopy);
  // Button1Click: the database settings dialogs, with the window's stop and
  // start actions and its error box.
  QObject::connect(form->Button1, &QPushButton::clicked, form, [form] {
    TDbSettingsActions actions;
    actions.Stop = [form] { form->B_StopClick(); };
    actions.Start = [form] { form->B_StartClick(); };
    actions.ErrorBox = [form](const std::string& message) { form->ShowErrorBox(message); };
    TfSetFDConnection::Execute(form, std::move(actions));
  });
  std::unique_ptr<QSocketNotifier> signal_notifier;
  if (g_signal_fds[1] >= 0) {
    signal_notifier = std::make_unique<QSocketNotifier>(g_signal_fds[1], QSocketNotifier::Read);
    QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, form, [form] {
      char buf[16];
      [[maybe_unused]] ssize_t n = read(g_signal_fds[1], buf, sizeof buf);
      form->N1Click();
    });
  }
  // Without a notification area the hidden window could not be reached.
  if (form->ShowAtStartUp() || (!headless && !QSystemTrayIcon::isSystemTrayAvailable())) {
    form->show();
  }

  // 6. The message loop.
  int code = QApplication::exec();

  // Exit: the service stops, the window goes, then the instance pool,
  // AppPath, and the resource pools (when `pools` goes out of scope).
  form->StopServer();
  signal_notifier.reset();
  delete form;
  pool_manager.reset();
  AppPath.clear();
  return code;
}
