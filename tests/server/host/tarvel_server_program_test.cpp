// The real program TarvelServer, run headless from a temporary program
// folder: start-up, the single-instance hand-over, a stale lock of a killed
// copy, a client's log-in, and the end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <filesystem>

#include "client/rpc_client.h"
#include "host_test_util.h"

namespace {

using tarvel::testing::EnsureQtApp;
using tarvel::testing::FreePort;
using tarvel::testing::ReadFile;
using tarvel::testing::TempFolder;
using tarvel::testing::WaitUntil;
using tarvel::testing::WriteFile;
namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
 protected:
  // Each test runs the real executable from its own fresh folder, so the program finds CONFIG.CFG
  // and DefaultPassword.txt beside it. FreePort supplies the port that is written as SVROPENPORT.
  // The CRLF endings and the extra "Other=kept" line make the later byte-for-byte comparisons
  // catch any rewrite of the file.
  void SetUp() override {
    EnsureQtApp();
    fs::copy_file(TARVEL_SERVER_EXE, program_dir_.path() + "TarvelServer");
    port_ = FreePort();
    WriteFile(program_dir_.path() + "CONFIG.CFG",
              "[CONFIG]\r\nSVROPENPORT=" + std::to_string(port_) + "\r\nOther=kept\r\n");
    WriteFile(program_dir_.path() + "DefaultPassword.txt", "pw-from-install\n");
  }
  // Only copies still running are killed, so a test that stopped early leaves no server behind
  // holding the port or the lock.
  void TearDown() override {
    for (auto& p : processes_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  // Starts a copy with its own temporary folder (where the single-instance
  // lock and socket live) and its own settings folder.
  QProcess* Launch() {
    auto p = std::make_unique<QProcess>();
    // Every copy launched in one test shares tmp_, so a second copy finds the first copy's lock
    // and socket, while each test starts with fresh ones.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", QString::fromStdString(tmp_.path()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(tmp_.path() + "xdg"));
    // With no display reachable, only the --headless path can bring the program up.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    p->setProcessEnvironment(env);
    p->start(QString::fromStdString(program_dir_.path() + "TarvelServer"), {"--headless"});
    EXPECT_TRUE(p->waitForStarted(5000));
    processes_.push_back(std::move(p));
    return processes_.back().get();
  }

  // readAllStandardOutput drains what it returns, so each read is appended to *all and the search
  // runs over everything seen so far. A later wait for text that arrived earlier still succeeds.
  // The wait gives up after 20 seconds.
  bool WaitForOutput(QProcess* p, const QString& text, std::string* all) {
    return WaitUntil(
        [&] {
          *all += p->readAllStandardOutput().toStdString();
          return QString::fromStdString(*all).contains(text);
        },
        std::chrono::seconds(20));
  }

  TempFolder program_dir_;
  TempFolder tmp_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(ProgramTest, SecondCopyHandsOverAndEndsWithZero) {
  QProcess* first = Launch();
  std::string out;
  // The start-up output must carry the configured port number, which shows that CONFIG.CFG was
  // read.
  ASSERT_TRUE(WaitForOutput(first, "端口：" + QString::number(port_), &out)) << out;
  EXPECT_NE(out.find(">>>服务启动完成\n"), std::string::npos) << out;
  const std::string config_before = ReadFile(program_dir_.path() + "CONFIG.CFG");

  // This copy starts while the first still holds the lock, so it has to hand over and quit instead
  // of serving.
  QProcess* second = Launch();
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  // The handing-over copy prints nothing, and comparing with config_before shows it wrote no
  // settings.
  EXPECT_TRUE(second->readAllStandardOutput().isEmpty());
  EXPECT_EQ(ReadFile(program_dir_.path() + "CONFIG.CFG"), config_before);
  EXPECT_EQ(first->state(), QProcess::Running);

  // The first copy still serves clients, with the installed password.
  tarvel::client::RpcClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port_).ok());
  EXPECT_TRUE(client.Login("admin", "pw-from-install").ok());
  client.Close();
  // Closing the client must produce a leave message on the first copy's output.
  ASSERT_TRUE(WaitForOutput(first, "离开服务器", &out)) << out;

  // SIGTERM ends it like "退出程序": no settings written.
  first->terminate();
  ASSERT_TRUE(first->waitForFinished(20000));
  EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first->exitCode(), 0);
  EXPECT_EQ(ReadFile(program_dir_.path() + "CONFIG.CFG"), config_before);
  // The autostart entry would land under the XDG_CONFIG_HOME set in Launch, so it must not exist
  // there.
  EXPECT_FALSE(fs::exists(tmp_.path() + "xdg/autostart/TarvelServer.desktop"));
}

TEST_F(ProgramTest, StaleLockOfAKilledCopyDoesNotStopANewStart) {
  QProcess* first = Launch();
  std::string out;
  ASSERT_TRUE(WaitForOutput(first, "服务启动完成", &out)) << out;
  // SIGKILL gives the program no chance to clean up, so its lock stays behind in tmp_.
  kill(static_cast<pid_t>(first->processId()), SIGKILL);
  ASSERT_TRUE(first->waitForFinished(10000));

  // The same TMPDIR makes this copy meet the stale lock, and it must start serving anyway instead
  // of handing over.
  QProcess* next = Launch();
  std::string next_out;
  ASSERT_TRUE(WaitForOutput(next, "服务启动完成", &next_out)) << next_out;
  EXPECT_EQ(next->state(), QProcess::Running);
  next->terminate();
  ASSERT_TRUE(next->waitForFinished(20000));
  EXPECT_EQ(next->exitCode(), 0);
}

}  // namespace
