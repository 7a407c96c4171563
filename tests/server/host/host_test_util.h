// Helpers for the host's tests: the Qt application object on the offscreen
// platform, a temporary program folder, waiting with events, free ports.
// Thread-safety: test main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvel::testing {

// Creates the QApplication once (offscreen unless a platform is set).
void EnsureQtApp();

// A fresh folder under /tmp with a trailing "/", removed on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Processes events until `done` is true or `timeout` passes; returns done().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Returns a TCP port on the loopback that was free a moment ago.
uint16_t FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace tarvel::testing
