/*
 * Sets AppPath to the folder of the running executable, read through the /proc/self/exe link.
 */
#include "server/dbconfig/uAppPath.h"

#include <unistd.h>

#include <climits>

std::string AppPath;

void SetAppPathFromExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./x");
  AppPath = exe.substr(0, exe.rfind('/') + 1);
}
