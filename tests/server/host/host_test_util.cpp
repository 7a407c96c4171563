/*
 * Shared test helpers: one QApplication on the offscreen platform, a temporary folder removed with
 * its contents, a polling wait that keeps Qt events running, a loopback port chosen by the kernel,
 * and whole-file byte reads and writes.
 */
#include "host_test_util.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvel::testing {

void EnsureQtApp() {
  if (QApplication::instance() != nullptr) return;
  if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Static storage, because QApplication keeps using argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "host_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

TempFolder::TempFolder() {
  char tmpl[] = "/tmp/tarvel_host.XXXXXX";
  // mkdtemp fills in the six X characters in place; the trailing slash lets callers append file
  // names directly.
  path_ = std::string(mkdtemp(tmpl)) + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Runs queued events for up to 20 ms and then pauses 5 ms, so Qt signals and socket work can
    // change what done sees between checks.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port, which getsockname reads back; closing frees it, so
  // another process can take it before the test binds.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tarvel::testing
