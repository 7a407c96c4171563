// The entry of the program Ostrel: writes the default connection file
// beside itself, shows its notice and ends by itself.  Without a display it
// runs on Qt's offscreen platform and reports on standard output and error.
#include <QApplication>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "server/dbconfig/uAppPath.h"
#include "setuptool/Unit1.h"

namespace {

bool WantsHeadless() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && std::strcmp(platform, "offscreen") == 0) return true;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0');
}

}  // namespace

int main(int argc, char** argv) {
  // The file is written in the locale's character set.
  std::setlocale(LC_ALL, "");
  const bool headless = WantsHeadless();
  if (headless) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ostrel"));
  SetAppPathFromExecutable();

  TForm1 Form1(TForm1::Options{AppPath, headless, {}});
  Form1.show();
  const int rc = app.exec();
  // Install scripts learn of a file that was not written.
  return Form1.WriteFailed() ? 1 : rc;
}
