#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "broker/testing_fixture.h"
#include "platform/process.h"
#include "platform/system.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using fixture::BrokerTest;

// ---------------------------------------------------------------------------
// The Windows command line

// Splits a command line as a Windows program's start-up code does for every
// argument after the program name: blanks and tabs separate arguments outside
// quotation marks; 2n backslashes before a quotation mark give n backslashes
// and the mark toggles quoting, 2n + 1 give n backslashes and a literal mark;
// other backslashes stand for themselves.
std::vector<std::u16string> parseWindowsArguments(const std::u16string& line) {
  std::vector<std::u16string> arguments;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i == n) return arguments;
    std::u16string argument;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
      if (line[i] == u'\\') {
        std::size_t count = 0;
        while (i < n && line[i] == u'\\') ++count, ++i;
        if (i < n && line[i] == u'"') {
          argument.append(count / 2, u'\\');
          if (count % 2 == 1) {
            argument += u'"';
            ++i;
          }
        } else {
          argument.append(count, u'\\');
        }
      } else if (line[i] == u'"') {
        quoted = !quoted;
        ++i;
      } else {
        argument += line[i++];
      }
    }
    arguments.push_back(argument);
  }
}

TEST(WindowsCommandLine, EveryArgumentRoundTripsThroughTheParser) {
  const std::vector<std::string> arguments = {
      "",           "a",          "a b",        "a\"b",           "a\\",           "a\\\\",
      "\\\"",       "a\\b",       "a\\\\b\\\"", "\\\\server\\share\\", "C:\\Program Files\\",
      "tab\there",  "\"",         "\"\"",       "\\",             "--model",       "ü and 日本",
      "trailing \\\\\\",
  };
  std::u16string line = quoteWindowsArgument("C:\\llama\\llama-server.exe");
  for (const std::string& argument : arguments) line += u' ' + quoteWindowsArgument(argument);
  std::vector<std::u16string> parsed = parseWindowsArguments(line);
  ASSERT_EQ(parsed.size(), arguments.size() + 1);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(parsed[i + 1], utf8ToWide(arguments[i])) << "argument " << i << ": " << arguments[i];
  }
}

TEST(WindowsCommandLine, TokensAreAlwaysQuoted) {
  EXPECT_EQ(quoteWindowsArgument("a\"b"), u"\"a\\\"b\"");
  EXPECT_EQ(quoteWindowsArgument(""), u"\"\"");
  EXPECT_EQ(quoteWindowsArgument("plain"), u"\"plain\"");
  EXPECT_EQ(quoteWindowsArgument("a\\"), u"\"a\\\\\"");
  EXPECT_EQ(quoteWindowsArgument("a\\b"), u"\"a\\b\"");
  EXPECT_EQ(quoteWindowsArgument("a\\\"b"), u"\"a\\\\\\\"b\"");
}

TEST(Utf8ToWide, DecodesAndReplacesIllFormedSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::u16string wide;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "llama-server --port", u"llama-server --port"},
      {"two, three and four bytes", "\xC3\xBC\xE6\x97\xA5\xF0\x9F\xA6\x99", u"\u00FC\u65E5\U0001F999"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stops at the first NUL", std::string("ab\0cd", 5), u"ab"},
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"cut sequence before an ASCII byte", "\xE6\x97z", u"\uFFFDz"},
      {"cut sequence at the end", "a\xF0\x9F\xA6", u"a\uFFFD"},
      {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"surrogate code point", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes that never start a sequence", "\xFE\xFF", u"\uFFFD\uFFFD"},
      {"cut sequence before NUL", std::string("\xE6\0z", 3), u"\uFFFD"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(utf8ToWide(test.text), test.wide);
  }
}

// ---------------------------------------------------------------------------
// Starting a child

class StartTest : public BrokerTest {
 protected:
  void expectSlotEmpty(LlamaSlot& slot) {
    EXPECT_EQ(slot.process, nullptr);
    EXPECT_EQ(slot.port, 0);
    EXPECT_FALSE(slot.configured);
    EXPECT_TRUE(slot.config.executable.empty());
    EXPECT_TRUE(slot.config.arguments.empty());
    EXPECT_FALSE(slot.outputReader.joinable());
    EXPECT_EQ(slot.readerState, nullptr);
    EXPECT_FALSE(slot.releasePort);
  }

  std::set<std::int32_t> reserved() {
    std::lock_guard<std::mutex> lock(broker.startMutex);
    return broker.reservedPorts;
  }
};

TEST_F(StartTest, ChildGetsTheConfiguredCommandLineAndTheStartLineIsLogged) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  const std::string alias = fixture::uniqueName("alias");
  ModelConfig config = fixture::fakeConfig("argv", {"-c", "256", "--alias", alias, "--api-key",
                                                   "sekret", "--note", "\xC3\xBC \"q\"", ""});
  config.workingDirectory = fixture::testDataRoot().string();
  std::string error = "untouched";
  ASSERT_TRUE(start(broker.textSlot, "text", config, error));
  EXPECT_EQ(error, "untouched");

  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  ASSERT_TRUE(slot.running());
  EXPECT_GE(slot.port, limits::kFirstPrivatePort);
  EXPECT_LE(slot.port, limits::kLastPrivatePort);
  EXPECT_FALSE(slot.configured);
  EXPECT_TRUE(slot.outputReader.joinable());
  EXPECT_EQ(slot.config.modelId, config.modelId);
  EXPECT_EQ(slot.config.modelPath, config.modelPath);
  EXPECT_EQ(slot.config.executable, config.executable);
  EXPECT_EQ(slot.config.arguments, config.arguments);
  EXPECT_EQ(reserved(), std::set<std::int32_t>{slot.port});

  // The child: every configured argument as it stands (the secret included),
  // then the broker's own options last.
  std::vector<std::string> argv = {config.executable};
  argv.insert(argv.end(), config.arguments.begin(), config.arguments.end());
  argv.insert(argv.end(), {"--host", "127.0.0.1", "--port", std::to_string(slot.port)});
  const int pid = slot.process->pid();
  EXPECT_EQ(fixture::commandLineOf(pid), argv);
  EXPECT_TRUE(fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
                             fixture::testDataRoot()));

  // The log: unquoted, unescaped, the secret hidden, without the host and port
  // options.
  const std::vector<std::string> lines = fixture::debugMessagesWith(alias);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "text llama-server starting on port " + std::to_string(slot.port) + ": " +
                          config.executable + " --model /models/argv.gguf -c 256 --alias " + alias +
                          " --api-key ******** --note \xC3\xBC \"q\" ");
  EXPECT_EQ(fixture::readLog("llm-broker").find("sekret"), std::string::npos);
}

TEST_F(StartTest, FailedCreationGivesTheErrorNumberAndLeavesNothing) {
  struct Case {
    const char* name;
    std::string executable;
    std::string workingDirectory;
  };
  const Case cases[] = {
      {"missing executable", "/nonexistent/llama-server", ""},
      {"executable not on the path", "no-such-llama-server-for-this-test", ""},
      {"missing working directory", "/bin/sh", (fixture::testDataRoot() / "missing").string()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ModelConfig config = fixture::shellConfig("exit 0");
    config.executable = test.executable;
    config.workingDirectory = test.workingDirectory;
    config.arguments.push_back(fixture::uniqueName("failed"));
    const std::set<int> childrenBefore = fixture::childrenOfThisProcess();
    const std::string message = "embedding llama-server start failed: 2.";
    const std::size_t loggedBefore = fixture::debugMessagesWith(message).size();
    std::string error;
    {
      std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
      EXPECT_FALSE(broker.startLlamaServer(broker.embeddingSlot, "embedding", config, error));
      expectSlotEmpty(broker.embeddingSlot);
    }
    EXPECT_EQ(error, message);
    EXPECT_EQ(fixture::debugMessagesWith(config.arguments.back()).size(), 1u);  // the start line
    EXPECT_EQ(fixture::debugMessagesWith(message).size(), loggedBefore + 1);
    EXPECT_TRUE(reserved().empty());
    for (int child : fixture::childrenOfThisProcess()) {
      EXPECT_EQ(childrenBefore.count(child), 1u) << "child " << child << " was left behind";
    }
  }
}

TEST_F(StartTest, PortSearchSkipsPortsThatCannotBeBound) {
  fixture::PortHolder taken(limits::kFirstPrivatePort, limits::kFirstPrivatePort + 4);
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text", fixture::shellConfig("sleep 30"), error)) << error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  // Every port below it is taken (held here or elsewhere), so it is the first
  // one that could be bound.
  EXPECT_GE(broker.textSlot.port, limits::kFirstPrivatePort + 5);
  EXPECT_LE(broker.textSlot.port, limits::kLastPrivatePort);
}

TEST_F(StartTest, NoUsablePortFailsBeforeAnythingStarts) {
  // Ports that another process holds right now may be free a moment later:
  // those are kept out through the reservations instead.
  fixture::PortHolder taken;
  std::set<std::int32_t> heldElsewhere;
  for (int port = limits::kFirstPrivatePort; port <= limits::kLastPrivatePort; ++port) {
    if (!taken.hold(port)) heldElsewhere.insert(port);
  }
  {
    std::lock_guard<std::mutex> lock(broker.startMutex);
    broker.reservedPorts = heldElsewhere;
  }
  ModelConfig config = fixture::shellConfig("exit 0");
  config.arguments.push_back(fixture::uniqueName("noport"));
  std::string error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  EXPECT_FALSE(broker.startLlamaServer(broker.textSlot, "text", config, error));
  EXPECT_EQ(error, "text llama-server could not find a usable private port.");
  expectSlotEmpty(broker.textSlot);
  EXPECT_TRUE(fixture::debugMessagesWith(config.arguments.back()).empty());  // no start line
  EXPECT_EQ(reserved(), heldElsewhere);
}

TEST_F(StartTest, PortOfTheOtherSlotsChildIsNeverGivenOut) {
  // Neither child listens, so each port could be bound again at once; the
  // reservation alone keeps them apart.
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text", fixture::shellConfig("sleep 30"), error)) << error;
  ASSERT_TRUE(start(broker.embeddingSlot, "embedding", fixture::shellConfig("sleep 30"), error)) << error;
  const std::int32_t textPort = broker.textSlot.port;
  const std::int32_t embeddingPort = broker.embeddingSlot.port;
  EXPECT_NE(textPort, embeddingPort);
  EXPECT_EQ(reserved(), (std::set<std::int32_t>{textPort, embeddingPort}));

  {
    std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
    broker.textSlot.reset();
  }
  EXPECT_EQ(reserved(), std::set<std::int32_t>{embeddingPort});
  ASSERT_TRUE(start(broker.textSlot, "text", fixture::shellConfig("sleep 30"), error)) << error;
  EXPECT_NE(broker.textSlot.port, embeddingPort);
  {
    std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
    broker.embeddingSlot.reset();
  }
  EXPECT_EQ(reserved(), std::set<std::int32_t>{broker.textSlot.port});
}

TEST_F(StartTest, ChildStartedFromAThreadThatEndsKeepsRunning) {
  bool started = false;
  std::thread connection([&] {
    std::string error;
    started = start(broker.embeddingSlot, "embedding", fixture::shellConfig("sleep 30"), error);
  });
  connection.join();
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
  EXPECT_TRUE(broker.embeddingSlot.running());
}

TEST_F(StartTest, ChildHoldsNoneOfTheBrokersDescriptors) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  // What the broker holds while it starts a child: its listening socket, the
  // other slot's output pipe, its log files and their ".active" markers.
  fixture::PortHolder listener;
  ASSERT_TRUE(listener.hold(0));
  broker.logDebug("descriptor test");
  ASSERT_FALSE(fixture::sessionDirectoryOf("llm-broker").empty());
  std::string error;
  ASSERT_TRUE(start(broker.embeddingSlot, "embedding", fixture::shellConfig("echo other; sleep 30"),
                    error));
  ASSERT_TRUE(fixture::waitUntil([] { return !fixture::sessionDirectoryOf("llama-embedding").empty(); },
                                 10000));

  ASSERT_TRUE(start(broker.textSlot, "text", fixture::fakeConfig("fds"), error)) << error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  const int pid = broker.textSlot.process->pid();
  const auto childFds = fixture::openDescriptors(std::to_string(pid));
  EXPECT_EQ(childFds.at(0), "/dev/null");
  EXPECT_EQ(childFds.at(1).rfind("pipe:", 0), 0u) << childFds.at(1);
  EXPECT_EQ(childFds.at(2), childFds.at(1));
  EXPECT_EQ(fixture::leakedDescriptors(pid), std::vector<std::string>{});
}

TEST(StartWithoutJob, ChildStartsOutsideAnyJob) {
  Broker broker(1, false);
  std::string error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  ASSERT_TRUE(broker.startLlamaServer(broker.textSlot, "text", fixture::shellConfig("sleep 30"), error))
      << error;
  const int pid = broker.textSlot.process->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  broker.textSlot.reset();
  EXPECT_TRUE(fixture::processGone(pid));
}

}  // namespace
}  // namespace corventide
