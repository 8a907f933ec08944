// The fake llama-server's POSIX-only behaviour: which stream carries the GPU
// lines (told apart by a shell redirection), SIGTERM, and a grandchild in a
// session and process group of its own.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"
#include "tests/support/fake_server_run.h"

namespace corventide {
namespace {

using testing::FakeServer;
using testing::gpuText;
using testing::kFakeModel;
using testing::kGuardMs;
using testing::listeningLine;
using testing::Process;
using testing::TempDir;

// State letter of a live process from /proc, or none when it is gone.
std::optional<char> processState(int pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

bool alive(int pid) {
  std::optional<char> state = processState(pid);
  return state && *state != 'Z';
}

// Process group and session ids (fields 5 and 6 of /proc/<pid>/stat).
std::pair<long, long> groupAndSession(int pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  long group = -1, session = -1;
  std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %ld %ld", &group, &session);
  return {group, session};
}

TEST(FakeServerTest, GpuLinesGoToTheChosenStream) {
  // The shell sends one of the two streams to /dev/null, so the output file
  // shows which stream carried the lines.
  struct Case {
    std::vector<std::string> options;
    std::string discard;  // redirection of the stream that is dropped
    bool expectLines;
    std::string device, layers;
  };
  const std::vector<Case> cases = {
      {{"--fake-gpu-lines"}, "2>/dev/null", true, "Fake GPU 9000", "12/33"},
      {{"--fake-gpu-lines", "--fake-gpu-stderr"}, "2>/dev/null", false, "", ""},
      {{"--fake-gpu-lines", "--fake-gpu-stderr"}, "1>/dev/null", true, "Fake GPU 9000", "12/33"},
      {{"--fake-gpu-device", "Other GPU"}, "2>/dev/null", true, "Other GPU", "12/33"},
      {{"--fake-gpu-layers", "x/99", "--fake-split-writes"}, "2>/dev/null", true, "Fake GPU 9000",
       "x/99"},
      {{}, "2>/dev/null", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "none" : c.options.back() + " " + c.discard);
    TempDir dir;
    std::string file = (dir.path() / "out.txt").string();
    int port = testing::freePort();
    Process::Options options;
    options.argv = {"/bin/sh", "-c", "exec \"$@\" " + c.discard, "sh",
                    testing::fakeServerBinary(), "--model", kFakeModel};
    options.argv.insert(options.argv.end(), c.options.begin(), c.options.end());
    options.argv.insert(options.argv.end(), {"--port", std::to_string(port)});
    options.outputFile = file;
    Process process(options);
    // GPU lines come before the listener, so they are all out once it answers.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return testing::httpRequest(port, "GET", "/health").has_value(); }, kGuardMs));
    std::string output = testing::readFile(file);
    std::string lines = c.expectLines ? gpuText(c.device, c.layers) : "";
    std::string listening = c.discard == "1>/dev/null" ? "" : listeningLine(port);
    EXPECT_EQ(output, lines + listening);
  }
}

TEST(FakeServerTest, EndsOnSigtermUnlessItIgnoresIt) {
  {
    FakeServer server({});
    ASSERT_TRUE(server.waitListening());
    ::kill(server.process().pid(), SIGTERM);
    EXPECT_EQ(server.process().waitExit(kGuardMs), 0);
  }
  {
    FakeServer server({"--fake-ignore-sigterm"});
    ASSERT_TRUE(server.waitListening());
    ::kill(server.process().pid(), SIGTERM);
    EXPECT_EQ(server.process().waitExit(500), std::nullopt);
    EXPECT_TRUE(testing::httpRequest(server.port(), "GET", "/health"));
    ::kill(server.process().pid(), SIGKILL);
    EXPECT_EQ(server.process().waitExit(kGuardMs), 128 + SIGKILL);
  }
}

TEST(FakeServerTest, GrandchildEscapesTheGroupAndHoldsTheOutput) {
  FakeServer server({"--fake-grandchild-s", "5"});
  ASSERT_TRUE(server.waitListening());
  std::string output = server.output();
  int grandchild = 0;
  ASSERT_EQ(std::sscanf(output.c_str(), "fake grandchild pid %d\n", &grandchild), 1) << output;
  ASSERT_TRUE(alive(grandchild));

  auto [fakeGroup, fakeSession] = groupAndSession(server.process().pid());
  auto [group, session] = groupAndSession(grandchild);
  EXPECT_EQ(group, grandchild);
  EXPECT_EQ(session, grandchild);
  EXPECT_NE(group, fakeGroup);
  EXPECT_NE(session, fakeSession);

  struct stat fakeOut {}, grandchildOut {};
  std::string fd1 = "/proc/" + std::to_string(grandchild) + "/fd/1";
  std::string fd2 = "/proc/" + std::to_string(grandchild) + "/fd/2";
  ASSERT_EQ(::stat(("/proc/" + std::to_string(server.process().pid()) + "/fd/1").c_str(), &fakeOut),
            0);
  for (const std::string& fd : {fd1, fd2}) {
    ASSERT_EQ(::stat(fd.c_str(), &grandchildOut), 0) << fd;
    EXPECT_EQ(grandchildOut.st_ino, fakeOut.st_ino) << fd;
    EXPECT_EQ(grandchildOut.st_dev, fakeOut.st_dev) << fd;
  }

  ::kill(server.process().pid(), SIGKILL);
  ASSERT_TRUE(server.process().waitExit(kGuardMs));
  EXPECT_TRUE(alive(grandchild));
  // Its sleep is bounded.
  EXPECT_TRUE(testing::waitUntil([&] { return !alive(grandchild); }, kGuardMs));
}

}  // namespace
}  // namespace corventide
