// Starting a child, POSIX-only: the errno of a failed start, the descriptors
// a child holds (from /proc), and the process group of a child outside any
// job.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/descriptors_posix.h"
#include "tests/support/start_checks.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using testing::StartTest;

// Each case calls startLlamaServer directly with the slot's mutex held, then compares the log, the
// port reservations and this process's children with their state before the call.
TEST_F(StartTest, FailedCreationGivesTheErrorNumberAndLeavesNothing) {
  struct Case {
    const char* name;
    std::string executable;
    std::string workingDirectory;
  };
  const std::string directory = testing::currentDirectoryText();
  // Every case must end in ENOENT, which is 2 on POSIX systems, so one expected message serves
  // them all.
  const Case cases[] = {
      {"missing executable", "/nonexistent/llama-server", directory},
      {"executable not on the path", "no-such-llama-server-for-this-test", directory},
      {"missing working directory", "/bin/sh", (testing::testDataRoot() / "missing").string()},
      // The configured text as it stands: chdir("") fails with ENOENT.
      {"empty working directory", "/bin/sh", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ModelConfig config = testing::shellConfig("exit 0");
    config.executable = test.executable;
    config.workingDirectory = test.workingDirectory;
    // The unique last argument appears in the logged command line, so this case's start line can
    // be told from those of the other cases.
    config.arguments.push_back(testing::uniqueName("failed"));
    const std::set<int> childrenBefore = testing::childrenOfThisProcess();
    const std::string message = "embedding llama-server start failed: 2.";
    // The failure text is the same in every case and earlier lines stay in the log, so only the
    // growth by one is checked: the fourth case already finds at least three.
    const std::size_t loggedBefore = testing::debugMessagesWith(message).size();
    std::string error;
    {
      std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
      EXPECT_FALSE(broker.startLlamaServer(broker.embeddingSlot, "embedding", config, error));
      expectSlotEmpty(broker.embeddingSlot);
    }
    EXPECT_EQ(error, message);
    EXPECT_EQ(testing::debugMessagesWith(config.arguments.back()).size(), 1u);  // the start line
    EXPECT_EQ(testing::debugMessagesWith(message).size(), loggedBefore + 1);
    // A start line shows that a port had been chosen, so an empty set here means the failed start
    // gave its reservation back.
    EXPECT_TRUE(reserved().empty());
    // Only children absent from the earlier snapshot count as left behind; one that ended in the
    // meantime does no harm.
    for (int child : testing::childrenOfThisProcess()) {
      EXPECT_EQ(childrenBefore.count(child), 1u) << "child " << child << " was left behind";
    }
  }
}

TEST_F(StartTest, ChildHoldsNoneOfTheBrokersDescriptors) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  // What the broker holds while it starts a child: its listening socket, the
  // other slot's output pipe, its log files and their ".active" markers.
  testing::PortHolder listener;
  ASSERT_TRUE(listener.hold(0));
  broker.logDebug("descriptor test");
  ASSERT_FALSE(testing::sessionDirectoryOf("llm-broker").empty());
  std::string error;
  // The echo gives the other slot output to log, and the sleep keeps that child and its pipe alive
  // while the second child starts.
  ASSERT_TRUE(start(broker.embeddingSlot, "embedding", testing::shellConfig("echo other; sleep 30"),
                    error));
  // The log appears some time after the start; without this wait the second child could start
  // before there is a log descriptor to inherit.
  ASSERT_TRUE(testing::waitUntil([] { return !testing::sessionDirectoryOf("llama-embedding").empty(); },
                                 10000));

  ASSERT_TRUE(start(broker.textSlot, "text", testing::fakeConfig("fds"), error)) << error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  const int pid = broker.textSlot.process->processId();
  // A missing descriptor makes at() throw, so a closed standard stream fails the test too.
  const auto childFds = testing::openDescriptors(std::to_string(pid));
  EXPECT_EQ(childFds.at(0), "/dev/null");
  // rfind with position 0 matches only at the start. Linux names a pipe with its inode, as in
  // "pipe:[123]", so the equality below means that both streams share one pipe.
  EXPECT_EQ(childFds.at(1).rfind("pipe:", 0), 0u) << childFds.at(1);
  EXPECT_EQ(childFds.at(2), childFds.at(1));
  EXPECT_EQ(testing::leakedDescriptors(pid), std::vector<std::string>{});
}

TEST(StartWithoutJob, ChildStartsOutsideAnyJob) {
  Broker broker(1, false);
  std::string error;
  std::lock_guard<std::mutex> lock(broker.textSlot.mutex);
  ASSERT_TRUE(broker.startLlamaServer(broker.textSlot, "text", testing::shellConfig("sleep 30"), error))
      << error;
  const int pid = broker.textSlot.process->processId();
  // A group id equal to the pid makes the child the leader of its own group, apart from the
  // broker's.
  EXPECT_EQ(::getpgid(pid), pid);
  // The pid was copied beforehand because the slot gives up its process here. The child would
  // sleep for 30 seconds, so its early end comes from the reset.
  broker.textSlot.reset();
  EXPECT_TRUE(testing::processGone(pid));
}

}  // namespace
}  // namespace corventide
