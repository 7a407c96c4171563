// A file descriptor that is closed when it goes out of scope.
// Thread-safety: one object is used by one thread at a time.
#pragma once

#include <unistd.h>

class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  int Get() const { return FFd; }
  // Closes now and reports the result of close.
  int Close() {
    int r = ::close(FFd);
    FFd = -1;
    return r;
  }

 private:
  int FFd;
};
