// The program folder, from which every file of the system is named.
// Thread-safety: set once at start-up before any worker thread runs, and
// only read afterwards (tests set it before they start their threads).
#pragma once

#include <string>

// The folder of the running program with a trailing "/".
extern std::string AppPath;

// Sets AppPath to the folder of the running executable.
void SetAppPathFromExecutable();
