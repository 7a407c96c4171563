// The `tarvel` command run as a process against a server on loopback: what
// it prints, what it writes, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/e2e_server.h"

namespace {

// What one run of the command left behind: its exit status (-1 if it did not exit normally) and
// everything it wrote to stdout and stderr.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TarvelCommandTest : public ::testing::Test {
 protected:
  // The command runs inside work/ in the server's temporary folder, so the files it reads and
  // writes are removed along with the server.
  void SetUp() override {
    ASSERT_TRUE(server_.started().ok()) << server_.started().message();
    work_ = server_.dir() + "work/";
    std::filesystem::create_directories(work_);
  }

  // Runs tarvel with `args` after the connection options; the password
  // comes from TARVEL_PASSWORD unless `password` is null.
  Outcome Tarvel(std::vector<std::string> args, const char* password = tarvel_test::kPassword) {
    // TARVEL_BINARY is both the program that is run and its argv[0]; the caller's arguments follow
    // the connection options.
    std::vector<std::string> argv = {TARVEL_BINARY, "--port", std::to_string(server_.port()),
                                     "--user", tarvel_test::kUser};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = work_ + "stdout", err_path = work_ + "stderr";
    pid_t pid = fork();
    // In the child, stdin comes from /dev/null so that no password prompt can wait on a terminal.
    // stdout and stderr go to files that the parent reads after the wait.
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0), dup2(out, 1), dup2(err, 2);
      // 126 and 127 mark a failed chdir and a failed exec, apart from the 0 to 2 that the command
      // itself returns in these tests.
      if (chdir(work_.c_str()) != 0) _exit(126);
      if (password)
        setenv("TARVEL_PASSWORD", password, 1);
      else
        unsetenv("TARVEL_PASSWORD");
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      // execv returns only on failure, which falls through to _exit(127).
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    Outcome r;
    int status = 0;
    // The parent waits for the child to end before reading the files, so the output is complete.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(out_path);
    r.err = ReadAll(err_path);
    return r;
  }

  tarvel_test::E2eServer server_;
  std::string work_;
};

TEST_F(TarvelCommandTest, QueriesAndCommands) {
  ASSERT_EQ(
      Tarvel({"exec", "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price REAL)"}).status, 0);
  ASSERT_EQ(Tarvel({"exec", "INSERT INTO t VALUES (1, '数据', 2.5), (2, NULL, NULL)"}).status, 0);

  Outcome table = Tarvel({"query", "SELECT * FROM t ORDER BY id"});
  EXPECT_EQ(table.status, 0) << table.err;
  // The table is laid out by display width: 数据 takes four columns, exactly the width of "name".
  EXPECT_EQ(table.out,
            "id | name | price\n"
            "---+------+------\n"
            " 1 | 数据 |   2.5\n"
            " 2 | NULL |  NULL\n"
            "(2 rows)\n");
  Outcome json = Tarvel({"query", "SELECT * FROM t ORDER BY id", "--json"});
  EXPECT_EQ(json.out,
            "[\n  {\"id\": 1, \"name\": \"数据\", \"price\": 2.5},\n"
            "  {\"id\": 2, \"name\": null, \"price\": null}\n]\n");

  // A failing command: the database's message on stderr, a non-zero status.
  Outcome bad = Tarvel({"exec", "INSERT INTO nowhere VALUES (1)"});
  // A failed server call exits with 1; usage errors exit with 2, as the log-in test shows.
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("nowhere"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");

  // update-sql runs the file's two lines as one statement.
  std::ofstream(work_ + "list.sql") << "UPDATE t SET price = 3\nWHERE id = 1\n";
  EXPECT_EQ(Tarvel({"update-sql", "list.sql"}).status, 0);
  EXPECT_EQ(Tarvel({"query", "SELECT price FROM t WHERE id = 1", "--csv"}).out, "price\r\n3\r\n");

  Outcome time = Tarvel({"time"});
  EXPECT_EQ(time.status, 0);
  // Only the shape is checked: the date, the time and optional milliseconds.
  EXPECT_TRUE(
      std::regex_match(time.out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3})?\n)")))
      << time.out;
}

TEST_F(TarvelCommandTest, FilesGoBothWays) {
  std::string content(300000, '\0');
  // Since 7 is odd, i*7 runs through every byte value, NUL included, so any text handling along
  // the way would show as a mismatch.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(work_ + "blob.bin", std::ios::binary) << content;

  EXPECT_EQ(Tarvel({"upload", "blob.bin", "stored.bin"}).status, 0);
  Outcome ls = Tarvel({"ls"});
  // ls prints each name followed by two spaces and the size in bytes.
  EXPECT_NE(ls.out.find("stored.bin  300000"), std::string::npos) << ls.out;
  EXPECT_EQ(Tarvel({"download", "stored.bin", "back.bin"}).status, 0);
  EXPECT_EQ(ReadAll(work_ + "back.bin"), content);

  EXPECT_EQ(Tarvel({"post", "blob.bin", "data/sub", "x.bin"}).status, 0);
  Outcome read = Tarvel({"read", "data/sub", "x.bin"});
  EXPECT_EQ(read.status, 0);
  // read writes the raw content to stdout.
  EXPECT_EQ(read.out, content);
  EXPECT_EQ(Tarvel({"delete", "data/sub", "x.bin"}).status, 0);
  Outcome gone = Tarvel({"read", "data/sub", "x.bin"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("no file x.bin"), std::string::npos) << gone.err;

  // A path above the program folder is refused with a message that contains "outside".
  Outcome escape = Tarvel({"read", "..", "etc"});
  EXPECT_EQ(escape.status, 1);
  EXPECT_NE(escape.err.find("outside"), std::string::npos) << escape.err;
}

TEST_F(TarvelCommandTest, LogInAndUsageFailures) {
  Outcome refused = Tarvel({"time"}, "wrong");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err, "");
  EXPECT_EQ(refused.out, "");

  Outcome no_password = Tarvel({"time"}, nullptr);  // standard input is no terminal
  EXPECT_EQ(no_password.status, 2);
  EXPECT_NE(no_password.err.find("TARVEL_PASSWORD"), std::string::npos);

  // A password given on the command line is a usage error, unlike the --password-file case below.
  EXPECT_EQ(Tarvel({"--password", "x", "time"}).status, 2);
  EXPECT_EQ(Tarvel({"frobnicate"}).status, 2);
  EXPECT_EQ(Tarvel({"query"}).status, 2);
  Outcome help = Tarvel({"proc", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--in NAME:TYPE=VALUE"), std::string::npos);

  std::ofstream(work_ + "pw") << tarvel_test::kPassword << "\n";
  // Exit status 0 shows that the trailing newline in the file is not taken as part of the
  // password.
  EXPECT_EQ(Tarvel({"--password-file", "pw", "time"}, nullptr).status, 0);
}

}  // namespace
