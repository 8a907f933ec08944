#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "platform/diagnostics.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/start_checks.h"
#include "platform/process.h"
#include "platform/system.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using testing::idleFake;
using testing::StartTest;

// The private port range of llama-server children, written out here rather
// than taken from the broker's own limits.
constexpr int kFirstPort = 30000;
constexpr int kLastPort = 30099;

// ---------------------------------------------------------------------------
// Starting a child

TEST_F(StartTest, ChildGetsTheConfiguredCommandLineAndTheStartLineIsLogged) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  const std::string alias = testing::uniqueName("alias");
  ModelConfig config = testing::fakeConfig("argv", {"-c", "256", "--alias", alias, "--api-key",
                                                   "sekret", "--note", "\xC3\xBC \"q\"", ""});
  config.workingDirectory = platform::pathToUtf8(testing::testDataRoot());
  std::string error = "untouched";
  ASSERT_TRUE(start(broker.textSlot, "text", config, error));
  EXPECT_EQ(error, "untouched");

  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  ASSERT_TRUE(slot.running());
  EXPECT_GE(slot.port, kFirstPort);
  EXPECT_LE(slot.port, kLastPort);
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
  // Under Wine a child that has only just started can still show the
  // parameters of the process that started it: what it was given shows once
  // it runs.
  const auto given = [&] {
    std::error_code ignored;
    return testing::commandLineOf(pid) == argv &&
           fs::equivalent(platform::processWorkingDirectory(static_cast<std::uint32_t>(pid)),
                          testing::testDataRoot(), ignored);
  };
  testing::waitUntil(given, 5000);
  EXPECT_EQ(testing::commandLineOf(pid), argv);
  EXPECT_TRUE(fs::equivalent(platform::processWorkingDirectory(static_cast<std::uint32_t>(pid)),
                             testing::testDataRoot()));

  // The log: unquoted, unescaped, the secret hidden, without the host and port
  // options.
  const std::vector<std::string> lines = testing::debugMessagesWith(alias);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "text llama-server starting on port " + std::to_string(slot.port) + ": " +
                          config.executable + " --model /models/argv.gguf -c 256 --alias " + alias +
                          " --api-key ******** --note \xC3\xBC \"q\" ");
  EXPECT_EQ(testing::readLog("llm-broker").find("sekret"), std::string::npos);
}

TEST_F(StartTest, PortSearchSkipsPortsThatCannotBeBound) {
  testing::PortHolder taken(kFirstPort, kFirstPort + 4);
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text", idleFake(), error)) << error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  // Every port below it is taken (held here or elsewhere), so it is the first
  // one that could be bound.
  EXPECT_GE(broker.textSlot.port, kFirstPort + 5);
  EXPECT_LE(broker.textSlot.port, kLastPort);
}

TEST_F(StartTest, NoUsablePortFailsBeforeAnythingStarts) {
  // Ports that another process holds right now may be free a moment later:
  // those are kept out through the reservations instead.
  testing::PortHolder taken;
  std::set<std::int32_t> heldElsewhere;
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    if (!taken.hold(port)) heldElsewhere.insert(port);
  }
  {
    std::lock_guard<std::mutex> lock(broker.startMutex);
    broker.reservedPorts = heldElsewhere;
  }
  ModelConfig config = idleFake();
  config.arguments.push_back(testing::uniqueName("noport"));
  std::string error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  EXPECT_FALSE(broker.startLlamaServer(broker.textSlot, "text", config, error));
  EXPECT_EQ(error, "text llama-server could not find a usable private port.");
  expectSlotEmpty(broker.textSlot);
  EXPECT_TRUE(testing::debugMessagesWith(config.arguments.back()).empty());  // no start line
  EXPECT_EQ(reserved(), heldElsewhere);
}

TEST_F(StartTest, PortOfTheOtherSlotsChildIsNeverGivenOut) {
  // Neither child listens, so each port could be bound again at once; the
  // reservation alone keeps them apart.
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text", idleFake(), error)) << error;
  ASSERT_TRUE(start(broker.embeddingSlot, "embedding", idleFake(), error)) << error;
  const std::int32_t textPort = broker.textSlot.port;
  const std::int32_t embeddingPort = broker.embeddingSlot.port;
  EXPECT_NE(textPort, embeddingPort);
  EXPECT_EQ(reserved(), (std::set<std::int32_t>{textPort, embeddingPort}));

  {
    std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
    broker.textSlot.reset();
  }
  EXPECT_EQ(reserved(), std::set<std::int32_t>{embeddingPort});
  ASSERT_TRUE(start(broker.textSlot, "text", idleFake(), error)) << error;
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
    started = start(broker.embeddingSlot, "embedding", idleFake(), error);
  });
  connection.join();
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
  EXPECT_TRUE(broker.embeddingSlot.running());
}

TEST_F(StartTest, ChildHoldsNoneOfTheBrokersSockets) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  // What the broker holds while it starts a child: its listening socket and
  // a client's connection.
  testing::PortHolder listener;
  ASSERT_TRUE(listener.hold(0));
  const platform::SocketHandle listening = listener.sockets().front();
  const platform::SocketHandle client = platform::openStreamSocket();
  ASSERT_TRUE(platform::connectLoopbackSocket(client, platform::localPort(listening), 10000));
  ASSERT_GT(platform::waitReadable(listening, 10000), 0);
  const platform::SocketHandle accepted = platform::acceptConnection(listening);
  ASSERT_NE(accepted, platform::kInvalidSocket);

  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text", testing::fakeConfig("handles"), error)) << error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  const std::uint32_t pid = broker.textSlot.process->processId();
  for (const platform::SocketHandle socket : {listening, client, accepted}) {
    EXPECT_FALSE(platform::processHoldsHandle(pid, socket)) << "socket " << socket;
  }
  platform::closeSocket(accepted);
  platform::closeSocket(client);
}

}  // namespace
}  // namespace corventide
