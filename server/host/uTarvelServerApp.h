// The program TarvelServer from start to end: the pools, the instance pool,
// the single-instance check, the application object, the main window, the
// message loop, and the exit in the reverse order.  Headless (no display, or
// --headless) it runs on Qt's offscreen platform, writes the log also to
// standard output, and ends on SIGTERM or SIGINT as "退出程序" does.
// Thread-safety: runs on the main thread.
#pragma once

// Runs the program; returns its exit code.
int RunTarvelServer(int argc, char** argv);
