// The Windows form of the broker, llm-broker.exe, in front of a real
// llama-server.exe, both run by Wine and driven from Linux: model loads and
// switches, completions, streamed chat, embeddings, the status document, the
// servers' logs, the --shutdown client as a second Windows process, a server
// or the broker killed from Linux and from Windows, and sockets that no child
// keeps.
//
// What the tests read from the environment:
//   CORVENTIDE_WIN_BROKER     llm-broker.exe of the Windows build.
//   CORVENTIDE_LLAMA_WIN_DIR  bin/llama-server.exe, models/tiny-a.gguf and
//                             models/tiny-b.gguf (scripts/build-llama-server.sh
//                             fills it, scripts/test.sh exports it).
//   WINEPREFIX                the Wine prefix, Wine's own default when unset.
// wine and wineserver come from PATH. Whatever is missing skips the tests,
// and fails them under CI=true. scripts/test.sh runs them only in its Windows
// stage, with everything set; its Linux stages leave them out.
//
// Wine maps the Linux root to drive Z:, so the test's own directory is seen
// by the Windows programs as Z:\...: the broker gets it as its LOCALAPPDATA
// through cmd's "set" (Wine takes LOCALAPPDATA from its registry, whatever
// the Linux side passes), the models are linked into it and named by their
// Windows paths, and the endpoint file and logs are read back from Linux. Wine
// shows a Windows program in the process table with its Windows command line
// split into arguments, so the servers of one test are found by their model
// paths and its broker by its own link to llm-broker.exe.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/json_document.h"
#include "tests/support/real_llama_client.h"

namespace corventide {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace corventide::testing;
namespace fs = std::filesystem;

// Only guards against a hang: a first start in a fresh Wine prefix is slow.
constexpr int kGuardMs = 120000;
// How long a test waits for the end of a connection whose answer is complete;
// the end follows at once, so this too only guards against a hang.
constexpr int kEndGuardMs = 20000;

const std::string kUnavailableBody = "{\"error\":\"llama-server is unavailable\"}";

using Environment = std::vector<std::pair<std::string, std::string>>;

bool runningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The executable `name` in the first directory of PATH that holds one, or
// empty.
std::string findOnPath(const std::string& name) {
  std::stringstream path(environmentValue("PATH"));
  std::string directory;
  while (std::getline(path, directory, ':')) {
    const fs::path candidate = fs::path(directory.empty() ? "." : directory) / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return "";
}

// How a Windows program under Wine names a Linux path.
std::string windowsPath(const fs::path& path) {
  std::string text = fs::absolute(path).lexically_normal().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

// ---------------------------------------------------------------------------
// The process table, as Linux shows it.

// The arguments of process `pid` while it lives; none once it is gone or a
// zombie. Wine pads a Windows program's command line with NUL bytes, so
// empty arguments at the end are dropped.
std::optional<std::vector<std::string>> liveArguments(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string stat = readFile(proc / "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
      stat[close + 2] == 'X') {
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  std::stringstream cmdline(readFile(proc / "cmdline"));
  for (std::string argument; std::getline(cmdline, argument, '\0');) {
    arguments.push_back(argument);
  }
  while (!arguments.empty() && arguments.back().empty()) arguments.pop_back();
  if (arguments.empty()) return std::nullopt;
  return arguments;
}

// Pids of live processes whose command line begins with `head`.
std::vector<int> processesStartedAs(const std::vector<std::string>& head) {
  std::vector<int> pids;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    const std::optional<std::vector<std::string>> arguments = liveArguments(pid);
    if (arguments && arguments->size() >= head.size() &&
        std::equal(head.begin(), head.end(), arguments->begin())) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// True once `pid` has ended with all its threads: gone, or a zombie whose
// other threads have exited too.
bool processEnded(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  if (liveArguments(pid)) return false;
  std::error_code error;
  std::size_t threads = 0;
  for (fs::directory_iterator task(proc / "task", error), end; !error && task != end;
       task.increment(error)) {
    ++threads;
  }
  return threads <= 1;
}

// True when a listening socket can be bound to 127.0.0.1:port from Linux.
// SO_REUSEADDR, as servers set it, passes over the closed connections that
// stay on the port for a while (TIME_WAIT); only a socket that still listens
// there, in whatever process, makes the bind fail.
bool portCanBeBound(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// A connection to 127.0.0.1 whose request can be sent in parts, and whose
// end the test can tell from a pause.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes) {
    for (std::size_t sent = 0; fd_ >= 0 && sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }

  // Reads until `received` holds a whole answer (its head and the body its
  // Content-Length announces); false when the connection ended or `guardMs`
  // passed without a byte first.
  bool readAnswer(int guardMs) {
    for (;;) {
      const std::size_t headEnd = received.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        static const std::regex length("\r\nContent-Length: *([0-9]+)", std::regex::icase);
        std::smatch match;
        const std::string head = received.substr(0, headEnd);
        const std::size_t body = std::regex_search(head, match, length)
                                     ? static_cast<std::size_t>(std::stoul(match[1]))
                                     : 0;
        if (received.size() >= headEnd + 4 + body) return true;
      }
      if (readSome(guardMs) <= 0) return false;
    }
  }

  // Reads until the peer ends the connection; false when a byte arrives
  // after the answer or `guardMs` passes without the end.
  bool readEnd(int guardMs) {
    const std::size_t before = received.size();
    while (readSome(guardMs) > 0) {
    }
    return ended_ && received.size() == before;
  }

  std::string received;

 private:
  // One read: the bytes it brought, 0 at the end of the connection, -1 after
  // the guard time or on an error.
  ssize_t readSome(int guardMs) {
    if (fd_ < 0 || ended_) return -1;
    pollfd ready{fd_, POLLIN, 0};
    int r = 0;
    do {
      r = ::poll(&ready, 1, guardMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return -1;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) ended_ = true;
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    return n;
  }

  int fd_ = -1;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Wine.

struct WineTools {
  std::string wine;
  std::string wineserver;
  fs::path broker;  // llm-broker.exe
  fs::path llama;   // bin/llama-server.exe and models/
};

// Every Wine program here runs without Wine's diagnostics, and a crash ends
// it with a failing exit code instead of starting the debugger.
const Environment& wineEnvironment() {
  static const Environment environment = {{"WINEDEBUG", "-all"},
                                          {"WINEDLLOVERRIDES", "winedbg.exe=d"}};
  return environment;
}

// Runs `argv` to its end: its exit code, or none when it did not end within
// `guardMs` (it is killed then).
std::optional<int> runToEnd(const std::vector<std::string>& argv, const Environment& setEnv,
                            const std::vector<std::string>& unsetEnv = {},
                            const std::string& outputFile = "/dev/null", int guardMs = kGuardMs) {
  Process::Options options;
  options.argv = argv;
  options.setEnv = setEnv;
  options.unsetEnv = unsetEnv;
  options.outputFile = outputFile;
  Process program(options);
  return program.waitExit(guardMs);
}

// The tools for these tests; `missing` says what is not there and how to get
// it.
std::optional<WineTools> findWineTools(std::string& missing) {
  WineTools tools;
  const std::string broker = environmentValue("CORVENTIDE_WIN_BROKER");
  if (!broker.empty()) tools.broker = fs::absolute(broker);
  tools.wine = findOnPath("wine");
  tools.wineserver = findOnPath("wineserver");
  std::error_code error;
  if (tools.wine.empty() || tools.wineserver.empty()) {
    missing = "Wine is not installed (no wine or wineserver on PATH): install the Debian "
              "packages wine and wine64";
  } else if (!fs::is_regular_file(tools.broker, error)) {
    missing = "CORVENTIDE_WIN_BROKER names " + broker +
              ", which is no file: build llm-broker.exe with `cmake -S . -B build-win32 "
              "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake && cmake --build build-win32 "
              "--target llm-broker` and name build-win32/llm-broker.exe";
  } else {
    const std::string llama = environmentValue("CORVENTIDE_LLAMA_WIN_DIR");
    if (!llama.empty()) tools.llama = fs::absolute(llama);
    if (llama.empty() ||
        !fs::is_regular_file(tools.llama / "bin" / "llama-server.exe", error) ||
        !fs::is_regular_file(tools.llama / "models" / "tiny-a.gguf", error) ||
        !fs::is_regular_file(tools.llama / "models" / "tiny-b.gguf", error)) {
      missing = "no llama-server.exe found (CORVENTIDE_LLAMA_WIN_DIR is unset or lacks "
                "bin/llama-server.exe and models/tiny-a.gguf, models/tiny-b.gguf): run "
                "scripts/build-llama-server.sh, then scripts/test.sh, which exports "
                "CORVENTIDE_LLAMA_WIN_DIR from the cache";
    }
  }
  if (!missing.empty()) return std::nullopt;
  return tools;
}

// Starts Wine before the first test of this program. A wineserver that stays
// (-p) makes every later Wine program start in milliseconds instead of about
// a second; its background services start here, with their output going
// nowhere, rather than inside a test. In a fresh prefix -p finds no prefix
// yet, and the first program creates it, with a server that ends by itself a
// few seconds after the last Wine program; that is only slower.
void startWine(const WineTools& tools) {
  runToEnd({tools.wineserver, "-p"}, wineEnvironment());
  const std::optional<int> started = runToEnd({tools.wine, "cmd", "/c", "exit"}, wineEnvironment());
  if (started != std::optional<int>(0)) {
    std::cerr << "wine cmd /c exit ended with "
              << (started ? std::to_string(*started) : std::string("no exit")) << "\n";
  }
}

// One process in the Windows process tree.
struct WindowsProcess {
  unsigned pid = 0;
  unsigned parent = 0;  // 0 for a root of the tree
  std::string name;     // the executable's file name
};

// The Windows processes as the debugger's "info proc" lists them, one a
// line with its pid in hexadecimal, its thread count and its name in
// quotes, each child indented below its parent.
std::vector<WindowsProcess> parseProcessTree(const std::string& listing) {
  static const std::regex line("^[ =]([0-9a-fA-F]{8}) +[0-9]+ +[^']*'([^']*)'\\s*$");
  std::vector<WindowsProcess> processes;
  std::vector<std::pair<std::size_t, unsigned>> ancestors;  // name column, pid
  std::stringstream lines(listing);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    const std::size_t column = static_cast<std::size_t>(match.position(2));
    while (!ancestors.empty() && ancestors.back().first >= column) ancestors.pop_back();
    WindowsProcess process;
    process.pid = static_cast<unsigned>(std::stoul(match[1], nullptr, 16));
    process.parent = ancestors.empty() ? 0 : ancestors.back().second;
    process.name = match[2];
    processes.push_back(process);
    ancestors.emplace_back(column, process.pid);
  }
  return processes;
}

// ---------------------------------------------------------------------------

class WineRealLlamaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (environmentValue("CORVENTIDE_WIN_BROKER").empty()) {
      const std::string how =
          "CORVENTIDE_WIN_BROKER is unset: build llm-broker.exe with `cmake -S . -B "
          "build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake && cmake --build "
          "build-win32 --target llm-broker` and set CORVENTIDE_WIN_BROKER to "
          "build-win32/llm-broker.exe (and CORVENTIDE_LLAMA_WIN_DIR, see "
          "scripts/build-llama-server.sh), or run scripts/test.sh windows";
      if (runningInCi()) FAIL() << how;
      GTEST_SKIP() << how;
    }
    std::string missing;
    const std::optional<WineTools> tools = findWineTools(missing);
    if (!tools) {
      if (runningInCi()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    tools_ = *tools;
    static std::once_flag wineStarted;
    std::call_once(wineStarted, [this] { startWine(tools_); });

    // cmd reads the data directory's path as part of a command, so it must
    // hold nothing that cmd would take as an operator.
    const std::string root = windowsPath(dir_.path());
    ASSERT_EQ(root.find_first_of(" &|<>^%!()\"'"), std::string::npos)
        << "the temporary directory " << dir_.path() << " cannot be handed to cmd";

    fs::create_directories(models());
    fs::create_directories(appData());
    modelA_ = link("tiny-a.gguf", "tiny-a.gguf");
    modelB_ = link("tiny-b.gguf", "tiny-b.gguf");
    modelE_ = link("tiny-b.gguf", "embed.gguf");
    // The broker runs from a link of its own, so that the process table
    // tells this test's broker from any other.
    fs::create_symlink(tools_.broker, dir_.path() / "llm-broker.exe");
    brokerExe_ = windowsPath(dir_.path() / "llm-broker.exe");

    client_.executable = windowsPath(tools_.llama / "bin" / "llama-server.exe");
    client_.workingDirectory = windowsPath(tools_.llama);
    client_.dataDirectory = appData() / "CORVENTIDE";
    client_.guardMs = kGuardMs;
  }

  void TearDown() override {
    if (!wrapper_) return;
    if (!brokerProcesses().empty()) {
      httpRequest(port_, "POST", "/broker/shutdown", "", {}, kGuardMs);
      EXPECT_EQ(wrapper_->waitExit(kGuardMs), std::optional<int>(0));
      const std::vector<int> left = brokerProcesses();
      EXPECT_TRUE(left.empty()) << "the broker did not stop: killing it";
      for (const int pid : left) ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(waitUntil([&] { return serversLeft().empty(); }, kGuardMs))
        << "a llama-server.exe outlived the broker";
    for (const int pid : serversLeft()) ::kill(pid, SIGKILL);
    // What the broker's readiness wait saw under Wine (in debug mode).
    std::stringstream log(client_.logText("llm-broker"));
    for (std::string line; std::getline(log, line);) {
      if (line.find(" llama-server is ready in ") != std::string::npos) {
        std::cout << "[  wine    ] " << line.substr(line.find(" DEBUG ") + 7) << "\n";
      }
    }
    if (HasFailure()) {
      for (const std::string name : {"llm-broker", "llama-text", "llama-embedding"}) {
        const std::string text = client_.logText(name);
        std::cerr << "--- end of the " << name << " log\n"
                  << text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
      }
      std::cerr << "--- the broker's console\n" << readFile(dir_.path() / "console.txt");
    }
  }

  fs::path models() const { return dir_.path() / "models"; }
  fs::path appData() const { return dir_.path() / "appdata"; }
  fs::path endpointFile() const { return appData() / "CORVENTIDE" / "corventide-llm.endpoint"; }

  // Links one of the tiny models into this test's directory; its Windows path.
  std::string link(const std::string& target, const std::string& name) {
    const fs::path path = models() / name;
    fs::create_symlink(tools_.llama / "models" / target, path);
    links_.push_back(windowsPath(path));
    return links_.back();
  }

  // A cmd command line that runs this test's broker with `arguments` and
  // with this test's data directory as its LOCALAPPDATA.
  std::vector<std::string> brokerCommand(const std::string& arguments) const {
    return {tools_.wine, "cmd", "/c",
            "set LOCALAPPDATA=" + windowsPath(appData()) + "&& " + brokerExe_ + " " + arguments};
  }

  // A broker on a free port that answers its health route. wrapper_ is the
  // Wine program that waits for cmd, which waits for the broker, so its
  // exit code is the broker's.
  void startBroker(bool debug = true) {
    port_ = freePort();
    client_.port = port_;
    Process::Options options;
    options.argv = brokerCommand("--port " + std::to_string(port_) + (debug ? " -debug" : ""));
    options.setEnv = wineEnvironment();
    options.outputFile = (dir_.path() / "console.txt").string();
    wrapper_ = std::make_unique<Process>(options);
    ASSERT_TRUE(waitForBrokerHealth(port_, kGuardMs)) << "the broker does not answer";
  }

  // The Linux pids of this test's broker (one while it runs).
  std::vector<int> brokerProcesses() const { return processesStartedAs({brokerExe_, "--port"}); }

  // The broker's Windows pid from its endpoint file (0 when there is none),
  // after checking the file's three lines.
  unsigned brokerWindowsPid() const {
    const std::string text = readFile(endpointFile());
    static const std::regex lines("protocol=1\r\nport=([0-9]+)\r\npid=([0-9]+)\r\n");
    std::smatch match;
    if (!std::regex_match(text, match, lines)) {
      ADD_FAILURE() << "endpoint file: " << text;
      return 0;
    }
    EXPECT_EQ(match[1], std::to_string(port_));
    return static_cast<unsigned>(std::stoul(match[2]));
  }

  // The --shutdown client, run by Wine as a second Windows process with this
  // test's data directory.
  std::optional<int> runShutdownClient() const {
    return runToEnd(brokerCommand("--shutdown"), wineEnvironment());
  }

  // TerminateProcess of Windows process `pid` by another Windows process.
  std::optional<int> terminateFromWindows(unsigned pid) const {
    return runToEnd({tools_.wine, "taskkill", "/F", "/PID", std::to_string(pid)},
                    wineEnvironment());
  }

  // The Windows pids of the children named `name` of Windows process
  // `parent`, from the debugger's process list (the debugger has to be
  // allowed for this one run).
  std::vector<unsigned> windowsChildren(unsigned parent, const std::string& name) const {
    const fs::path listing = dir_.path() / "processes.txt";
    fs::remove(listing);
    const std::optional<int> listed =
        runToEnd({tools_.wine, "winedbg", "--command", "info proc"}, {{"WINEDEBUG", "-all"}},
                 {"WINEDLLOVERRIDES"}, listing.string());
    EXPECT_EQ(listed, std::optional<int>(0)) << readFile(listing);
    std::vector<unsigned> pids;
    for (const WindowsProcess& process : parseProcessTree(readFile(listing))) {
      if (process.parent == parent && process.name == name) pids.push_back(process.pid);
    }
    return pids;
  }

  SlotConfig textConfig(const std::string& modelId, const std::string& model) const {
    return {modelId, model, {"--model", model, "-c", "256", "-t", "2"}};
  }
  SlotConfig embeddingConfig() const {
    return {"embed",
            modelE_,
            {"--model", modelE_, "-c", "256", "-t", "2", "--embedding", "--pooling", "mean"}};
  }

  // Live servers of this test (the model links are its own).
  std::vector<int> serversLeft() const { return serversStartedWith(links_); }

  // Those of serversLeft() that run llama-server.exe itself, not a command
  // interpreter that a wrapper script runs in.
  std::vector<int> llamaServersLeft() const {
    std::vector<int> pids;
    for (const int pid : serversLeft()) {
      const std::optional<std::vector<std::string>> arguments = liveArguments(pid);
      if (!arguments) continue;
      // A Windows path: its file name follows the last backslash.
      const std::string& program = arguments->front();
      if (program.substr(program.rfind('\\') + 1) == "llama-server.exe") {
        pids.push_back(pid);
      }
    }
    return pids;
  }

  // Waits until every process of `pids` has ended and no server of this test
  // is left.
  bool serversEnd(const std::vector<int>& pids, int timeoutMs) const {
    return waitUntil(
        [&] {
          return std::all_of(pids.begin(), pids.end(), processEnded) && serversLeft().empty();
        },
        timeoutMs);
  }

  TempDir dir_;
  WineTools tools_;
  std::vector<std::string> links_;  // Windows paths of every model link of this test
  std::string modelA_;
  std::string modelB_;
  std::string modelE_;
  std::string brokerExe_;  // Windows path of this test's link to llm-broker.exe
  int port_ = 0;
  std::unique_ptr<Process> wrapper_;
  RealLlamaClient client_;
};

// Scenario: text models are loaded and switched, and every client of either
// model at once is served by its own model.
TEST_F(WineRealLlamaTest, TextModelsAreLoadedSwitchedAndServedToConcurrentClients) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  client_.expectEnsured("text", textConfig("tiny-a", modelA_));
  EXPECT_NE(serverStartedWith(modelA_), 0);
  EXPECT_EQ(RealLlamaClient::completionModel(client_.complete("tiny-a")), modelA_);
  // Without the header the last ensured model answers.
  EXPECT_EQ(RealLlamaClient::completionModel(client_.complete("")), modelA_);

  // Loading b replaces a's server.
  client_.expectEnsured("text", textConfig("tiny-b", modelB_));
  EXPECT_NE(serverStartedWith(modelB_), 0);
  EXPECT_TRUE(processesWithArgument(modelA_).empty()) << "a's server was not stopped";

  const std::vector<std::string> order = {"tiny-a", "tiny-b", "tiny-a",
                                          "tiny-b", "tiny-a", "tiny-b"};
  std::vector<std::future<std::optional<HttpAnswer>>> answers;
  for (const std::string& id : order) {
    answers.push_back(std::async(std::launch::async, [this, id] { return client_.complete(id); }));
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(RealLlamaClient::completionModel(answers[i].get()),
              order[i] == "tiny-a" ? modelA_ : modelB_)
        << "client " << i << " asked for " << order[i];
  }
  // One text server at the end, whichever model came last.
  EXPECT_EQ(processesWithArgument(modelA_).size() + processesWithArgument(modelB_).size(), 1u);
}

// Scenario: a streamed chat completion reaches the client event by event.
TEST_F(WineRealLlamaTest, StreamedChatCompletionIsRelayedEventByEvent) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  client_.expectEnsured("text", textConfig("tiny-a", modelA_));
  client_.expectStreamedChatEventByEvent("tiny-a", modelA_);
}

// Scenario: both slots serve and report their state, each server's console
// output is in its own log, and the --shutdown client, a second Windows
// process, stops the broker and every server.
TEST_F(WineRealLlamaTest, BothSlotsServeReportTheirStateLogAndStopOnShutdown) {
  ASSERT_NO_FATAL_FAILURE(startBroker(false));
  const SlotConfig text = textConfig("tiny-a", modelA_);
  const SlotConfig embedding = embeddingConfig();
  client_.expectEnsured("text", text);
  client_.expectEnsured("embedding", embedding);
  EXPECT_NE(serverStartedWith(modelE_), 0);
  EXPECT_EQ(RealLlamaClient::embeddingModel(client_.embed()), modelE_);
  EXPECT_EQ(RealLlamaClient::completionModel(client_.complete("tiny-a")), modelA_);

  const std::optional<JsonValue> document = client_.status();
  ASSERT_TRUE(document) << "no status document";
  const JsonValue* brokerPort = document->find("port");
  ASSERT_TRUE(brokerPort != nullptr);
  EXPECT_EQ(static_cast<int>(brokerPort->number), port_);
  ASSERT_TRUE(document->find("text") && document->find("embedding"));
  const int textPort = client_.expectSlotStatus(*document->find("text"), text, true);
  const int embeddingPort = client_.expectSlotStatus(*document->find("embedding"), embedding, true);
  EXPECT_NE(textPort, embeddingPort);

  // llama-server.exe writes its output with CR LF and names its model by the
  // Windows path it was given.
  const std::string textListens = "127.0.0.1:" + std::to_string(textPort);
  const std::string embeddingListens = "127.0.0.1:" + std::to_string(embeddingPort);
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string log = client_.logText("llama-text");
        return log.find(textListens) != std::string::npos && log.find(modelA_) != std::string::npos;
      },
      kGuardMs))
      << client_.logText("llama-text");
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string log = client_.logText("llama-embedding");
        return log.find(embeddingListens) != std::string::npos &&
               log.find(modelE_) != std::string::npos;
      },
      kGuardMs))
      << client_.logText("llama-embedding");
  EXPECT_THAT(client_.logText("llama-text"), Not(HasSubstr(modelE_)));
  EXPECT_THAT(client_.logText("llama-embedding"), Not(HasSubstr(modelA_)));
  const unsigned brokerPid = brokerWindowsPid();
  for (const std::string name : {"llama-text", "llama-embedding"}) {
    const std::vector<std::string> files = client_.logFiles(name);
    ASSERT_EQ(files.size(), 1u) << name;
    const std::string session = fs::path(files[0]).parent_path().filename().string();
    EXPECT_EQ(session.rfind("session-", 0), 0u) << session;
    EXPECT_THAT(session, EndsWith("-" + std::to_string(brokerPid)));
    EXPECT_EQ(fs::path(files[0]).filename(), "output.log");
  }
  EXPECT_FALSE(fs::exists(appData() / "CORVENTIDE" / "logs" / "llm-broker"));

  const std::vector<int> servers = serversLeft();
  EXPECT_EQ(servers.size(), 2u);
  EXPECT_EQ(runShutdownClient(), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(endpointFile()));
  EXPECT_EQ(wrapper_->waitExit(kGuardMs), std::optional<int>(0));
  EXPECT_TRUE(std::all_of(servers.begin(), servers.end(), processEnded) && serversLeft().empty())
      << "a llama-server.exe outlived the stopped broker";
  EXPECT_EQ(readFile(dir_.path() / "console.txt"), "");
}

// Scenario: the text server dies, killed from Linux and then terminated by
// another Windows process; each time requests get 404 until the next ensure
// starts a new server.
TEST_F(WineRealLlamaTest, KilledTextServerIsUnavailableUntilEnsuredAgain) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  const SlotConfig text = textConfig("tiny-a", modelA_);
  client_.expectEnsured("text", text);
  const unsigned brokerPid = brokerWindowsPid();

  const std::vector<std::string> ways = {"kill -9 from Linux", "TerminateProcess from Windows"};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    const int server = serverStartedWith(modelA_);
    ASSERT_NE(server, 0);
    if (way == ways[0]) {
      ASSERT_EQ(::kill(server, SIGKILL), 0);
    } else {
      // The text server is the broker's only llama-server.exe.
      const std::vector<unsigned> children = windowsChildren(brokerPid, "llama-server.exe");
      ASSERT_EQ(children.size(), 1u);
      EXPECT_EQ(terminateFromWindows(children[0]), std::optional<int>(0));
    }
    EXPECT_TRUE(waitUntil([&] { return processEnded(server); }, kGuardMs));
    EXPECT_TRUE(waitUntil([&] { return !client_.slotAlive("text"); }, kGuardMs))
        << "the broker does not see that its text server died";

    for (const std::string& id : {std::string("tiny-a"), std::string()}) {
      const std::optional<HttpAnswer> refused = client_.complete(id);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 404) << refused->raw;
      EXPECT_EQ(refused->body, kUnavailableBody);
    }
    const std::optional<JsonValue> document = client_.status();
    ASSERT_TRUE(document && document->find("text"));
    client_.expectSlotStatus(*document->find("text"), text, false);

    client_.expectEnsured("text", text);
    const int reloaded = serverStartedWith(modelA_);
    EXPECT_NE(reloaded, 0);
    EXPECT_NE(reloaded, server);
    EXPECT_EQ(RealLlamaClient::completionModel(client_.complete("tiny-a")), modelA_);
  }
}

// Scenario: the text server is started through a .cmd wrapper that runs
// llama-server.exe, as Windows users set it up. Every switch ends the whole
// tree of the old server, the wrapper's command interpreter and the
// llama-server.exe it started: one server runs after each of ten switches.
TEST_F(WineRealLlamaTest, SwitchesThroughAWrapperLeaveOneServerRunning) {
  const fs::path wrapper = dir_.path() / "llama-wrapper.cmd";
  writeFile(wrapper, "@\"" + client_.executable + "\" %*\r\n");
  client_.executable = windowsPath(wrapper);
  ASSERT_NO_FATAL_FAILURE(startBroker());
  const std::vector<std::pair<std::string, std::string>> models = {{"tiny-a", modelA_},
                                                                   {"tiny-b", modelB_}};
  client_.expectEnsured("text", textConfig(models[0].first, models[0].second));
  ASSERT_EQ(llamaServersLeft().size(), 1u);
  constexpr int kSwitches = 10;
  std::size_t leftAtOnce = 0;
  for (int i = 1; i <= kSwitches; ++i) {
    SCOPED_TRACE("switch " + std::to_string(i));
    const auto& [modelId, model] = models[static_cast<std::size_t>(i % 2)];
    client_.expectEnsured("text", textConfig(modelId, model));
    leftAtOnce = llamaServersLeft().size();
    ASSERT_TRUE(waitUntil([&] { return llamaServersLeft().size() == 1; }, kEndGuardMs))
        << llamaServersLeft().size() << " llama-server.exe run";
    EXPECT_EQ(processesWithArgument(models[static_cast<std::size_t>(1 - i % 2)].second).size(), 0u)
        << "the server of the model before still runs";
    EXPECT_EQ(RealLlamaClient::completionModel(client_.complete(modelId)), model);
  }
  std::cout << "[  wine    ] llama-server.exe processes right after switch " << kSwitches << ": "
            << leftAtOnce << "\n";
}

// Scenario: no broker socket reaches a llama-server.exe child. Connections
// that were open while a child was created end when the broker closes them,
// not when the child exits, and once the broker has ended, its port is free.
TEST_F(WineRealLlamaTest, ChildrenKeepNoSocketOfTheBroker) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  // A connection that the broker has accepted and still reads from when it
  // creates both children: the health answer on a later connection shows that
  // the earlier one was accepted first.
  RawConnection held(port_);
  ASSERT_TRUE(held.send("GET /broker/health HTTP/1.1\r\n"));
  ASSERT_TRUE(waitForBrokerHealth(port_, kGuardMs));

  // Each ensure's own connection is open while its child is created.
  const std::vector<std::pair<std::string, SlotConfig>> ensures = {
      {"text", textConfig("tiny-a", modelA_)}, {"embedding", embeddingConfig()}};
  for (const auto& [slot, config] : ensures) {
    SCOPED_TRACE(slot);
    const std::string body = ensureBody(config.modelId, "cpu", client_.executable,
                                        client_.workingDirectory, config.arguments);
    RawConnection ensure(port_);
    ASSERT_TRUE(ensure.send("POST /broker/ensure/" + slot +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(ensure.readAnswer(kGuardMs)) << ensure.received;
    EXPECT_THAT(ensure.received, EndsWith("\r\n\r\n{\"slot\":\"" + slot + "\"}"));
    EXPECT_TRUE(ensure.readEnd(kEndGuardMs)) << "the ensure's connection was held open";
  }
  const int textServer = serverStartedWith(modelA_);
  const int embeddingServer = serverStartedWith(modelE_);
  ASSERT_NE(textServer, 0);
  ASSERT_NE(embeddingServer, 0);

  ASSERT_TRUE(held.send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(held.readAnswer(kGuardMs)) << held.received;
  EXPECT_THAT(held.received, EndsWith("\r\n\r\n{\"status\":\"ok\"}"));
  EXPECT_TRUE(held.readEnd(kEndGuardMs)) << "the held connection was kept open";
  // The connections ended while both children still ran.
  EXPECT_FALSE(processEnded(textServer));
  EXPECT_FALSE(processEnded(embeddingServer));

  // The broker dies with its children running, so no stop sequence closes
  // anything before they end; the port is free as soon as it is gone.
  const std::vector<int> brokers = brokerProcesses();
  ASSERT_EQ(brokers.size(), 1u);
  ASSERT_EQ(::kill(brokers[0], SIGKILL), 0);
  ASSERT_TRUE(wrapper_->waitExit(kGuardMs)) << "cmd did not see the broker end";
  EXPECT_TRUE(portCanBeBound(port_)) << "the broker's port is still held after its end";
  EXPECT_TRUE(serversEnd({textServer, embeddingServer}, kGuardMs));
}

// Scenario: a broker that is killed takes every llama-server.exe with it
// through its job object.
enum class BrokerEnd { KilledFromLinux, TerminatedFromWindows };

const char* nameOf(BrokerEnd end) {
  return end == BrokerEnd::KilledFromLinux ? "KilledFromLinux" : "TerminatedFromWindows";
}
void PrintTo(BrokerEnd end, std::ostream* out) { *out << nameOf(end); }

class WineRealLlamaKilledBrokerTest : public WineRealLlamaTest,
                                      public ::testing::WithParamInterface<BrokerEnd> {};

TEST_P(WineRealLlamaKilledBrokerTest, LeavesNoServerBehind) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  client_.expectEnsured("text", textConfig("tiny-a", modelA_));
  client_.expectEnsured("embedding", embeddingConfig());
  const std::vector<int> servers = serversLeft();
  ASSERT_EQ(servers.size(), 2u);
  if (GetParam() == BrokerEnd::KilledFromLinux) {
    const std::vector<int> brokers = brokerProcesses();
    ASSERT_EQ(brokers.size(), 1u);
    ASSERT_EQ(::kill(brokers[0], SIGKILL), 0);
  } else {
    const unsigned brokerPid = brokerWindowsPid();
    ASSERT_NE(brokerPid, 0u);
    EXPECT_EQ(terminateFromWindows(brokerPid), std::optional<int>(0));
  }
  EXPECT_TRUE(wrapper_->waitExit(kGuardMs)) << "the broker did not end";
  EXPECT_TRUE(brokerProcesses().empty());
  EXPECT_TRUE(serversEnd(servers, 10000)) << "a llama-server.exe outlived the killed broker";
}

INSTANTIATE_TEST_SUITE_P(Ends, WineRealLlamaKilledBrokerTest,
                         ::testing::Values(BrokerEnd::KilledFromLinux,
                                           BrokerEnd::TerminatedFromWindows),
                         [](const ::testing::TestParamInfo<BrokerEnd>& info) {
                           return std::string(nameOf(info.param));
                         });

}  // namespace
}  // namespace corventide
