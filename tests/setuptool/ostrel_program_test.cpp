// Runs the program Ostrel as a process without a display, from a copy in a
// temporary program folder: its exit code, its output and the file it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "setuptool/uDefaultConnectionDef.h"
#include "tests/setuptool/ostrel_test_util.h"

// POSIX defines environ but no header declares it; it is needed to copy this process's environment
// into the child.
extern char** environ;

namespace {

using ostrel_testing::ExpectedFile;
using ostrel_testing::ListFolder;
using ostrel_testing::ReadFile;
using ostrel_testing::TempFolder;
using ostrel_testing::WriteFile;

// Output of one child run; out and err hold everything the child wrote to stdout and stderr.
struct ProcessRun {
  int exit_code = -1;  // -1: killed or did not end in time
  std::string out;
  std::string err;
};

// Copies Ostrel into `folder` and runs it there without a display, for at
// most 30 seconds.
ProcessRun RunOstrel(const std::string& folder, const std::string& locale = "C.UTF-8") {
  // Copies the binary at OSTREL_EXE only when it is absent, so a second run in the same folder
  // reuses the copy.
  const std::string exe = folder + "Ostrel";
  if (!std::filesystem::exists(exe)) std::filesystem::copy_file(OSTREL_EXE, exe);
  // Both files are truncated on each run and removed after reading.
  const std::string out_path = folder + "../ostrel.out";
  const std::string err_path = folder + "../ostrel.err";

  std::vector<std::string> env_strings;
  // Drops any display and locale variables, so Qt finds no display and the locale comes only from
  // the LC_ALL added below; for example LANG=de_DE.UTF-8 is dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    for (const char* drop :
         {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "LC_ALL=", "LANG=", "LC_CTYPE="}) {
      if (v.starts_with(drop)) v.clear();
    }
    if (!v.empty()) env_strings.push_back(v);
  }
  env_strings.push_back("LC_ALL=" + locale);
  std::vector<char*> envp;
  // envp points into env_strings' buffers, so env_strings must stay unchanged until posix_spawn
  // returns.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin reads /dev/null, and stdout and stderr go to owner-only files that are created or
  // truncated.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = -1;
  ProcessRun run;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn leaves exit_code at -1 and puts a marker text in err.
  if (rc != 0) {
    run.err = "posix_spawn failed";
    return run;
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms without blocking; once the 30 s deadline passes, the child is killed and
  // reaped so it does not linger, and status -1 marks the timeout.
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only a normal exit sets exit_code; a child ended by a signal stays at -1.
  if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return run;
}

// The whole expected stdout, trailing newline included.
const char kNotice[] = "正在设置数据库，请稍等。。。。。。\n";

// Each run gets its own parent folder so that the output files stay outside
// the program folder.
struct ProgramFolder {
  TempFolder parent;
  // Declared after parent, so parent's path exists when this member is initialized.
  std::string path = parent.path() + "app/";
  ProgramFolder() { std::filesystem::create_directory(path); }
};

TEST(OstrelProgramTest, HeadlessRunWritesTheFileOverSqlServerAndEndsWithZero) {
  ProgramFolder dir;
  WriteFile(dir.path + "Ostrel.ini", ReadFile(OSTREL_DEFAULT_INI));
  WriteFile(dir.path + "DataBase.cfg",
            "DriverID=MSSQL\r\nUser_Name=sa\r\nPassword=x\r\nOSAuthent=Yes\r\nServer=db1\r\n"
            "Database=Sales\r\n");
  // The expected password comes from the tool's own reader applied to the default settings file.
  tarvel::Result<std::string> password = ReadAccessPassword(dir.path);
  ASSERT_TRUE(password.ok()) << password.message();

  ProcessRun first = RunOstrel(dir.path);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, kNotice);
  // Qt may add notes of its own; the tool itself reports nothing.
  EXPECT_EQ(first.err.find("Ostrel:"), std::string::npos) << first.err;
  // The listing requires the existing lower-case DataBase.cfg to be overwritten rather than a
  // DataBase.CFG added beside it.
  EXPECT_EQ(ListFolder(dir.path),
            (std::vector<std::string>{"DataBase.cfg", "Ostrel", "Ostrel.ini"}));
  const std::string written = ReadFile(dir.path + "DataBase.cfg");
  EXPECT_EQ(written, ExpectedFile(dir.path, *password));

  // A second run must leave the file byte for byte the same.
  ProcessRun second = RunOstrel(dir.path);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(ReadFile(dir.path + "DataBase.cfg"), written);
}

TEST(OstrelProgramTest, WritesInTheLocalesCharacterSet) {
  const char kLatin1[] = "en_US.ISO-8859-1";
  // Checks that the locale is installed, frees the probe at once, and skips the test if the locale
  // is missing.
  locale_t l = newlocale(LC_ALL_MASK, kLatin1, locale_t{});
  if (l == locale_t{}) GTEST_SKIP() << "the locale " << kLatin1 << " is not installed here";
  freelocale(l);
  ProgramFolder dir;
  // "été" in ISO-8859-1: the settings file without a mark is read in the
  // locale's set, and the connection file written in it.
  WriteFile(dir.path + "Ostrel.ini", "[Access]\r\nPassword=\xE9t\xE9\r\n");
  ProcessRun run = RunOstrel(dir.path, kLatin1);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.path + "DataBase.CFG"), ExpectedFile(dir.path, "\xE9t\xE9"));
}

TEST(OstrelProgramTest, FailuresGoToStandardErrorAndWriteNothing) {
  struct Case {
    const char* what;
    bool with_ini;
    bool connection_file_is_folder;
    bool read_only_folder;
  };
  const Case cases[] = {
      {"no settings file", false, false, false},
      {"connection file name taken by a folder", true, true, false},
      {"read-only program folder", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramFolder dir;
    if (c.with_ini) WriteFile(dir.path + "Ostrel.ini", ReadFile(OSTREL_DEFAULT_INI));
    if (c.connection_file_is_folder) std::filesystem::create_directory(dir.path + "DataBase.CFG");
    std::filesystem::copy_file(OSTREL_EXE, dir.path + "Ostrel");
    if (c.read_only_folder) {
      // When chmod still leaves the folder writable, as it does for root, that case is skipped by
      // printing and continuing, since GTEST_SKIP would end every case.
      chmod(dir.path.c_str(), 0555);
      if (access(dir.path.c_str(), W_OK) == 0) {
        std::printf("[  SKIPPED ] %s: this user writes into read-only folders (root)\n", c.what);
        continue;
      }
    }
    const std::vector<std::string> before = ListFolder(dir.path);

    ProcessRun run = RunOstrel(dir.path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, kNotice);
    // Qt may print lines first, so "Ostrel: " may start any line of stderr.
    EXPECT_TRUE(run.err.starts_with("Ostrel: ") || run.err.find("\nOstrel: ") != std::string::npos)
        << run.err;
    // The message must name the connection file when the settings file exists, and Ostrel.ini
    // otherwise.
    EXPECT_NE(run.err.find(c.with_ini ? dir.path + "DataBase.CFG" : dir.path + "Ostrel.ini"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ListFolder(dir.path), before);
  }
}

}  // namespace
