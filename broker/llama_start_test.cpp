#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "tests/support/broker_fixture.h"
#include "platform/process.h"
#include "platform/system.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using fixture::BrokerTest;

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
  const int pid = slot.process->processId();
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
  const int pid = broker.textSlot.process->processId();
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
  const int pid = broker.textSlot.process->processId();
  EXPECT_EQ(::getpgid(pid), pid);
  broker.textSlot.reset();
  EXPECT_TRUE(fixture::processGone(pid));
}

}  // namespace
}  // namespace corventide
