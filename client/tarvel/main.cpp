// tarvel: the command-line client of TarvelServer.  Logs in, runs one
// command, prints its answer; any failure goes to standard error with a
// non-zero exit status.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "client/packet.h"
#include "client/tarvel/output_format.h"
#include "client/tarvel/proc_args.h"
#include "client/tarvel_client.h"
#include "platform/data/mem_table.h"

namespace tarvel::cli {
namespace {

// Exit statuses returned by main: 1 when a command, the connection or a local file fails, 2 when
// the command line itself is wrong.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Thrown by Fail so that any helper, however deep, can abort the run; main catches it, prints the
// message after "tarvel: " and returns status.
struct Failure {
  std::string message;
  int status = kExitFailure;
};

// These defaults also appear in the MainHelp text, so change both together.
struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 211;
  std::string user = "admin";
  std::string password_file;
};

// What a command gets: its positional arguments and its flags.
struct Invocation {
  std::vector<std::string> args;
  // Flags keep command-line order, and a flag given twice is stored twice.
  std::vector<std::pair<std::string, std::string>> flags;  // name, value ("" for switches)

  // Linear scan by exact name; a switch counts as present even though its value is "".
  bool Has(const std::string& flag) const {
    for (const auto& f : flags)
      if (f.first == flag) return true;
    return false;
  }
  // Gathers the values of a repeatable flag in the order given, e.g. every --in of a proc call.
  std::vector<std::string> All(const std::string& flag) const {
    std::vector<std::string> out;
    for (const auto& f : flags)
      if (f.first == flag) out.push_back(f.second);
    return out;
  }
};

// One row of the command table: Run rejects a command whose positional count lies outside
// [min_args, max_args] or that has a "--" flag in neither list, and a value flag consumes the
// following argument.
struct Command {
  const char* name;
  const char* usage;
  const char* help;
  size_t min_args;
  size_t max_args;
  std::vector<std::string> switches;     // flags without a value
  std::vector<std::string> value_flags;  // flags that take a value
  std::function<void(client::TarvelClient&, const Invocation&)> run;
};

[[noreturn]] void Fail(std::string message, int status = kExitFailure) {
  throw Failure{std::move(message), status};
}

// Unwraps a transport or decode Result; on failure it exits through Fail with status 1 and the
// Result's message.
template <typename T>
T Check(Result<T> r) {
  if (!r.ok()) Fail(r.message());
  return std::move(r.value());
}

// Server methods report failure as an error text in the reply; an empty text means success.
void CheckErrMsg(const std::string& err_msg) {
  if (!err_msg.empty()) Fail(err_msg);
}

// Reads the whole file as raw bytes; failing to open it and a stream error while reading give the
// same message.
std::vector<uint8_t> ReadLocalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Only bad() is tested, because reaching the end of the file through the iterators also sets
  // failbit and eofbit.
  if (in.bad()) Fail("cannot read " + path);
  return bytes;
}

void WriteLocalFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Writes to "path.part" and renames it over path only after the whole write succeeded, so an
  // existing file is replaced only by a complete one; every failure removes the partial file.
  std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) Fail("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failed final flush count as a write error.
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      Fail("cannot write " + path);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    Fail("cannot write " + path);
  }
}

// Keeps the text after the last '/' or '\', e.g. "dir/sub\\a.txt" gives "a.txt"; a name without
// either is returned whole.
std::string BaseName(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Dataset replies arrive as compressed packets: they are inflated first, then parsed into a
// MemTable.
MemTable LoadDataPacket(const Variant& packet) {
  std::vector<uint8_t> bytes = Check(client::DecompressPacket(packet));
  MemTable table;
  Status s = table.LoadFromStream(bytes);
  if (!s.ok()) Fail("the server sent a damaged dataset packet: " + s.message());
  return table;
}

// --json is tested first, but Run never lets --json and --csv reach here together.
void PrintTable(MemTable& table, const Invocation& inv) {
  if (inv.Has("--json"))
    std::cout << FormatJson(table);
  else if (inv.Has("--csv"))
    std::cout << FormatCsv(table);
  else
    std::cout << FormatTable(table);
}

std::string DateTimeText(double days) { return Variant::Date(days).ToString(); }

// --- commands ---------------------------------------------------------------

void RunQuery(client::TarvelClient& c, const Invocation& inv) {
  // Two separate failures are possible: the call itself (Check) and an error text from the server
  // (CheckErrMsg).
  client::PacketReply r = Check(c.SQL2OleVariant(inv.args[0]));
  CheckErrMsg(r.err_msg);
  MemTable table = LoadDataPacket(r.packet);
  PrintTable(table, inv);
}

void RunExec(client::TarvelClient& c, const Invocation& inv) {
  CheckErrMsg(Check(c.ExecSQL(inv.args[0])));
}

void RunUpdateSql(client::TarvelClient& c, const Invocation& inv) {
  // The file is sent as it is, compressed; its lines are not split or checked here.
  std::vector<uint8_t> text = ReadLocalFile(inv.args[0]);
  CheckErrMsg(Check(c.UpdateSQL(client::CompressPacket(text))));
}

void RunTime(client::TarvelClient& c, const Invocation&) {
  client::ServerTime t = Check(c.GetServerDateTime());
  std::cout << DateTimeText(t.days) << "\n";
}

void RunProc(client::TarvelClient& c, const Invocation& inv) {
  std::vector<ProcArg> args;
  for (const auto& text : inv.All("--in"))
    args.push_back(Check(ParseProcArg(text, ParamType::ptInput)));
  for (const auto& text : inv.All("--out")) {
    ProcArg a = Check(ParseProcArg(text, ParamType::ptOutput));
    // An output parameter is always sent as Null, even when the text gave it a value.
    a.value = Variant::Null();
    args.push_back(std::move(a));
  }
  // The flag asks the server for the result set as well; the rows are printed after the output
  // parameters.
  bool want_rows = inv.Has("--result");
  client::StoredProcReply r = Check(c.StoredProc(inv.args[0], BuildParamPack(args), want_rows));
  CheckErrMsg(r.err_msg);
  for (const PackedParam& p : Check(ReadParamPack(r.out_pack))) {
    // Null prints as NULL, date values go through DateTimeText, arrays use DebugString and
    // everything else uses ToString.
    std::string text = p.value.IsNull()            ? "NULL"
                       : p.value.type() == kVtDate ? DateTimeText(p.value.ToDouble())
                       : p.value.IsArray()         ? p.value.DebugString()
                                                   : p.value.ToString();
    std::cout << p.name << " = " << text << "\n";
  }
  if (want_rows) {
    MemTable table = LoadDataPacket(r.result);
    PrintTable(table, inv);
  }
}

void RunUpload(client::TarvelClient& c, const Invocation& inv) {
  std::vector<uint8_t> bytes = ReadLocalFile(inv.args[0]);
  // Without NAME the remote name is the local base name: "upload /tmp/a.csv" stores "a.csv".
  std::string name = inv.args.size() > 1 ? inv.args[1] : BaseName(inv.args[0]);
  // A false reply means the server did not store the file, which is treated as a failure.
  if (!Check(c.UploadFile(client::CompressPacket(bytes), name)))
    Fail("the server did not store " + name);
}

void RunDownload(client::TarvelClient& c, const Invocation& inv) {
  client::DownloadReply r = Check(c.DownLoadFile(inv.args[0]));
  // An empty or null file in the reply means the server has no such file.
  if (r.file.IsEmptyOrNull()) Fail("no file " + inv.args[0] + " in the upload folder");
  std::vector<uint8_t> bytes = Check(client::DecompressPacket(r.file));
  // The inflated length must match the size the reply reports; otherwise nothing is written
  // locally.
  if (bytes.size() != static_cast<uint32_t>(r.size))
    Fail("the download of " + inv.args[0] + " is incomplete");
  WriteLocalFile(inv.args.size() > 1 ? inv.args[1] : BaseName(inv.args[0]), bytes);
}

// Splits on '|', keeping empty pieces: "a|b|" gives "a", "b", ""; "a" gives "a"; "" gives no
// pieces at all.
std::vector<std::string> SplitBar(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (size_t bar; (bar = s.find('|', start)) != std::string::npos; start = bar + 1)
    out.push_back(s.substr(start, bar - start));
  out.push_back(s.substr(start));
  return out;
}

void RunLs(client::TarvelClient& c, const Invocation&) {
  client::UploadListing l = Check(c.CheckUpload());
  // The listing arrives as three parallel '|'-separated strings, and piece i of each describes the
  // same file.
  auto names = SplitBar(l.file_name), sizes = SplitBar(l.size), times = SplitBar(l.file_time);
  // Columns start 4 wide so that they are never narrower than the "name" and "size" headers.
  size_t name_w = 4, size_w = 4;
  for (size_t i = 0; i < names.size(); ++i) {
    name_w = std::max(name_w, names[i].size());
    // Sizes and times are indexed only while they exist, because the three lists need not have the
    // same length.
    if (i < sizes.size()) size_w = std::max(size_w, sizes[i].size());
  }
  auto time_text = [](const std::string& t) {
    // YYYYMMDDHHNN -> YYYY-MM-DD HH:NN
    if (t.size() != 12) return t;
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) +
           ":" + t.substr(10, 2);
  };
  // Names are left-aligned and sizes right-aligned, with two spaces between columns.
  std::printf("%-*s  %*s  %s\n", static_cast<int>(name_w), "name", static_cast<int>(size_w), "size",
              "time");
  for (size_t i = 0; i < names.size(); ++i) {
    std::printf("%-*s  %*s  %s\n", static_cast<int>(name_w), names[i].c_str(),
                static_cast<int>(size_w), i < sizes.size() ? sizes[i].c_str() : "",
                i < times.size() ? time_text(times[i]).c_str() : "");
  }
}

void RunPost(client::TarvelClient& c, const Invocation& inv) {
  std::vector<uint8_t> bytes = ReadLocalFile(inv.args[0]);
  // Unlike upload, post sends the bytes uncompressed in a plain packet and names both the folder
  // and the file.
  CheckErrMsg(Check(c.PostData(client::PlainPacket(bytes), inv.args[1], inv.args[2])));
}

void RunRead(client::TarvelClient& c, const Invocation& inv) {
  client::PacketReply r = Check(c.ReadData(inv.args[0], inv.args[1]));
  CheckErrMsg(r.err_msg);
  // A null packet means the file does not exist in that folder.
  if (r.packet.IsNull()) Fail("no file " + inv.args[1] + " in folder '" + inv.args[0] + "'");
  std::vector<uint8_t> bytes = Check(client::PacketBytes(r.packet));
  if (inv.args.size() > 2) {
    WriteLocalFile(inv.args[2], bytes);
  } else {
    // Without LOCAL the raw bytes go unchanged to standard output, so binary files can be piped.
    std::cout.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
  }
}

void RunDelete(client::TarvelClient& c, const Invocation& inv) {
  CheckErrMsg(Check(c.DeleteData(inv.args[0], inv.args[1])));
}

const std::vector<Command>& Commands() {
  // Built once on first use; its order is the order of the usage lines in MainHelp, and Run finds
  // a command by exact name.
  static const std::vector<Command> kCommands = {
      {"query",
       "query SQL [--csv | --json]",
       "Runs a query and prints its rows: an aligned table, CSV, or JSON objects with typed "
       "values.",
       1,
       1,
       {"--csv", "--json"},
       {},
       RunQuery},
      {"exec", "exec SQL", "Executes one SQL command in a transaction.", 1, 1, {}, {}, RunExec},
      {"update-sql",
       "update-sql FILE",
       "Executes the lines of FILE as one SQL command (no transaction).",
       1,
       1,
       {},
       {},
       RunUpdateSql},
      {"time", "time", "Prints the server's local date and time.", 0, 0, {}, {}, RunTime},
      {"proc",
       "proc NAME [--in NAME:TYPE=VALUE]... [--out NAME:TYPE]... [--result]",
       "Runs a stored procedure.  TYPE is a field-type name such as ftInteger or ftWideString.\n"
       "Output parameters are printed as NAME = VALUE; --result also prints the result set.",
       1,
       1,
       {"--result", "--csv", "--json"},
       {"--in", "--out"},
       RunProc},
      {"upload",
       "upload LOCAL [NAME]",
       "Stores a local file in the server's upload folder.",
       1,
       2,
       {},
       {},
       RunUpload},
      {"download",
       "download NAME [LOCAL]",
       "Fetches a file of the server's upload folder.",
       1,
       2,
       {},
       {},
       RunDownload},
      {"ls", "ls", "Lists the upload folder: name, size and time.", 0, 0, {}, {}, RunLs},
      {"post",
       "post LOCAL FOLDER NAME",
       "Stores a local file as NAME in FOLDER below the server's program folder.",
       3,
       3,
       {},
       {},
       RunPost},
      {"read",
       "read FOLDER NAME [LOCAL]",
       "Reads a file below the server's program folder (to standard output without LOCAL).",
       2,
       3,
       {},
       {},
       RunRead},
      {"delete",
       "delete FOLDER NAME",
       "Deletes a file below the server's program folder.",
       2,
       2,
       {},
       {},
       RunDelete},
  };
  return kCommands;
}

std::string MainHelp() {
  std::string s =
      "usage: tarvel [--host H] [--port P] [--user U] [--password-file F] COMMAND ...\n\n"
      "Calls a TarvelServer.  The password comes from --password-file, else from the\n"
      "environment variable TARVEL_PASSWORD, else from a prompt when standard input is a\n"
      "terminal.  Defaults: --host 127.0.0.1 --port 211 --user admin.\n\ncommands:\n";
  // Only the usage line of each command is listed here; the help text is shown by CommandHelp.
  for (const auto& c : Commands()) s += std::string("  ") + c.usage + "\n";
  s += "\n'tarvel COMMAND --help' describes one command.\n";
  return s;
}

std::string CommandHelp(const Command& c) {
  return std::string("usage: tarvel [options] ") + c.usage + "\n\n" + c.help + "\n";
}

// The password comes from --password-file first, then from TARVEL_PASSWORD, then from a prompt on
// a terminal.
std::string ReadPassword(const Options& o) {
  if (!o.password_file.empty()) {
    std::vector<uint8_t> bytes = ReadLocalFile(o.password_file);
    std::string p(bytes.begin(), bytes.end());
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    return p;
  }
  if (const char* env = std::getenv("TARVEL_PASSWORD")) return env;
  // Without a terminal there is no prompt, so a script without a password fails with status 2
  // instead of reading standard input.
  if (!isatty(STDIN_FILENO))
    Fail("no password: use --password-file or TARVEL_PASSWORD", kExitUsage);
  // The prompt goes to standard error, so standard output carries only the command's answer.
  std::fprintf(stderr, "Password for %s@%s: ", o.user.c_str(), o.host.c_str());
  termios old{};
  // Echo is turned off only when the terminal settings could be read, and the same saved settings
  // are restored after the line is read.
  bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string p;
  std::getline(std::cin, p);
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fprintf(stderr, "\n");
  return p;
}

// Accepts only plain decimal text in 1..65535: "80" passes, while "80x" (trailing text), "", "0"
// and "70000" are usage errors.
uint16_t ParsePort(const std::string& text) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || v < 1 || v > 65535) Fail("'" + text + "' is not a port", kExitUsage);
  return static_cast<uint16_t>(v);
}

// A progress bar on standard error for frames of several megabytes.
void ShowProgress(bool sending, uint64_t done, uint64_t total) {
  constexpr uint64_t kMinBytes = uint64_t{4} << 20;
  constexpr int kWidth = 30;
  if (total < kMinBytes) return;
  // For example, done = 6 MiB of total = 12 MiB gives 15 of 30 '#' marks and 50%.
  int filled = static_cast<int>(done * kWidth / total);
  std::fprintf(stderr, "\r%-9s [%s%s] %3d%%  %.1f of %.1f MB", sending ? "sending" : "receiving",
               std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(kWidth - filled), '.').c_str(),
               static_cast<int>(done * 100 / total), done / 1e6, total / 1e6);
  if (done >= total) std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

// Parses the arguments in three stages: global options up to the first argument not starting with
// "--", then the command name, then that command's arguments and flags. Only then does it log in
// and run the command.
int Run(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  Options o;
  size_t i = 0;
  // Moves the shared index i past the value, so the loop that calls it skips the value too.
  auto need_value = [&](const std::string& flag) -> std::string {
    if (i + 1 >= a.size()) Fail(flag + " needs a value", kExitUsage);
    return a[++i];
  };
  for (; i < a.size() && a[i].rfind("--", 0) == 0; ++i) {
    if (a[i] == "--help" || a[i] == "-h") {
      std::cout << MainHelp();
      return 0;
    } else if (a[i] == "--host") {
      o.host = need_value(a[i]);
    } else if (a[i] == "--port") {
      o.port = ParsePort(need_value(a[i]));
    } else if (a[i] == "--user") {
      o.user = need_value(a[i]);
    } else if (a[i] == "--password-file") {
      o.password_file = need_value(a[i]);
    } else if (a[i] == "--password") {
      Fail(
          "a password is never taken from the command line: use --password-file or "
          "TARVEL_PASSWORD",
          kExitUsage);
    } else {
      Fail("unknown option " + a[i] + "\n" + MainHelp(), kExitUsage);
    }
  }
  // A command line with options but no command prints the main help with status 2.
  if (i >= a.size()) Fail(MainHelp(), kExitUsage);
  const Command* cmd = nullptr;
  for (const auto& c : Commands())
    if (a[i] == c.name) cmd = &c;
  if (!cmd) Fail("unknown command " + a[i] + "\n" + MainHelp(), kExitUsage);

  Invocation inv;
  // After "--" every argument is positional, even one starting with "--".
  bool only_args = false;
  for (++i; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (!only_args && s == "--") {
      only_args = true;
    } else if (!only_args && (s == "--help" || s == "-h")) {
      std::cout << CommandHelp(*cmd);
      return 0;
    } else if (!only_args && s.rfind("--", 0) == 0) {
      auto is = [&](const std::vector<std::string>& v) {
        return std::find(v.begin(), v.end(), s) != v.end();
      };
      if (is(cmd->switches))
        inv.flags.emplace_back(s, "");
      else if (is(cmd->value_flags))
        inv.flags.emplace_back(s, need_value(s));
      else
        Fail("unknown option " + s + " for " + cmd->name + "\n" + CommandHelp(*cmd), kExitUsage);
    } else {
      inv.args.push_back(s);
    }
  }
  // A wrong number of positional arguments prints that command's help with status 2.
  if (inv.args.size() < cmd->min_args || inv.args.size() > cmd->max_args)
    Fail(CommandHelp(*cmd), kExitUsage);
  if (inv.Has("--csv") && inv.Has("--json")) Fail("choose one of --csv and --json", kExitUsage);

  // The password is read only after the whole command line has passed its checks, so a usage error
  // never prompts.
  std::string password = ReadPassword(o);
  client::TarvelClient client;
  // Progress is drawn only when standard error is a terminal, which keeps redirected error output
  // free of the bar.
  if (isatty(STDERR_FILENO)) client.rpc().SetProgress(ShowProgress);
  Status s = client.Open(o.host, o.port, o.user, password);
  if (!s.ok()) Fail(s.message());
  cmd->run(client, inv);
  std::cout.flush();
  // A failed write to standard output, detected after the final flush, turns a successful command
  // into status 1.
  return std::cout ? 0 : kExitFailure;
}

}  // namespace
}  // namespace tarvel::cli

// A Failure exits with its own status, and messages that already end in a newline, such as help
// text, get no extra one; any other std::exception exits with 1.
int main(int argc, char** argv) {
  try {
    return tarvel::cli::Run(argc, argv);
  } catch (const tarvel::cli::Failure& f) {
    std::fprintf(stderr, "tarvel: %s%s", f.message.c_str(),
                 !f.message.empty() && f.message.back() == '\n' ? "" : "\n");
    return f.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvel: %s\n", e.what());
    return 1;
  }
}
