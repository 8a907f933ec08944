// The slot's POSIX-only behaviour: a reset kills the child's process group,
// a process that left the group (setsid, as the fake's grandchild does)
// cannot hold a reset, and the descriptors of a child without an output
// reader; the output capture fed by a shell script.
#include "broker/llama_slot.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "broker/broker.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/descriptors_posix.h"
#include "tests/support/slot_checks.h"

namespace corventide {
namespace {

using testing::expectEmpty;
using testing::gpuLinesOf;
using testing::SlotTest;

TEST_F(SlotTest, ResetOfARunningChildKillsItAndItsGroup) {
  const auto pidFile = testing::testDataRoot() / testing::uniqueName("member");
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text",
                    testing::shellConfig("sleep 30 & echo $! > " + pidFile.string() + "; wait"), error))
      << error;
  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  const int pid = slot.process->processId();
  int member = 0;
  ASSERT_TRUE(testing::waitUntil([&] { return bool(std::ifstream(pidFile) >> member); }, 10000));
  EXPECT_TRUE(slot.running());
  slot.reset();
  expectEmpty(slot);
  EXPECT_TRUE(testing::processGone(pid));
  EXPECT_TRUE(testing::waitUntil([&] { return testing::processGone(member); }, 5000));

  // The slot takes the next start.
  ASSERT_TRUE(broker.startLlamaServer(slot, "text", testing::shellConfig("sleep 30"), error));
  EXPECT_TRUE(slot.running());
  EXPECT_NE(slot.port, 0);
}

// Resets `slot` while process `holder`, outside the child's group, keeps
// the output pipe open: the slot is emptied without waiting for `holder`,
// which still runs afterwards (and is then killed).
void expectResetNotHeldBy(LlamaSlot& slot, int holder) {
  const auto begin = std::chrono::steady_clock::now();
  slot.reset();
  const auto took = std::chrono::steady_clock::now() - begin;
  expectEmpty(slot);
  EXPECT_FALSE(testing::processGone(holder));
  EXPECT_LT(took, std::chrono::seconds(20));
  ::kill(holder, SIGKILL);
}

TEST_F(SlotTest, ResetEndsAReaderWhosePipeAProcessOutsideTheGroupKeepsOpen) {
  const auto pidFile = testing::testDataRoot() / testing::uniqueName("escaped");
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text",
                    testing::shellConfig("setsid sh -c 'echo $$ > " + pidFile.string() +
                                         "; exec sleep 60' & sleep 30"),
                    error))
      << error;
  int escaped = 0;
  ASSERT_TRUE(testing::waitUntil([&] { return bool(std::ifstream(pidFile) >> escaped); }, 10000));
  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  expectResetNotHeldBy(slot, escaped);
}

TEST_F(SlotTest, ResetEndsAReaderWhosePipeAGrandchildKeepsOpen) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  const std::string mark = testing::uniqueName("grandchild");
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text",
                    testing::fakeConfig("grandchild", {"--fake-grandchild-s", "60", "--fake-print", mark}),
                    error))
      << error;
  const int grandchild = testing::fakeGrandchildBefore(mark);
  ASSERT_NE(grandchild, 0);
  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  // The grandchild, in a session of its own, holds the pipe.
  expectResetNotHeldBy(slot, grandchild);
}

TEST_F(SlotTest, ReaderThatCannotStartLeavesTheChildUncaptured) {
  LlamaSlot& slot = broker.embeddingSlot;
  slot.startReaderThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  broker.logDebug("the broker's own log is open before the count");
  const std::size_t descriptorsBefore = testing::openDescriptors("self").size();
  std::string error;
  ASSERT_TRUE(start(slot, "embedding",
                    testing::shellConfig("echo '- Vulkan0: Hidden GPU'; sleep 30"), error))
      << error;
  std::lock_guard<std::mutex> lock(slot.mutex);
  EXPECT_TRUE(slot.running());
  EXPECT_FALSE(slot.outputReader.joinable());
  EXPECT_EQ(slot.readerState, nullptr);
  // No end of the unused pipe is left open here, and the child writes into
  // the null device.
  EXPECT_EQ(testing::openDescriptors("self").size(), descriptorsBefore);
  const auto childFds = testing::openDescriptors(std::to_string(slot.process->processId()));
  EXPECT_EQ(childFds.at(1), "/dev/null");
  EXPECT_EQ(childFds.at(2), "/dev/null");
  slot.parseGpuInfo();
  EXPECT_EQ(slot.gpuDevice, "");
  slot.reset();
  expectEmpty(slot);
}

TEST_F(SlotTest, EveryByteReachesTheSlotsLogAndGpuLinesAreCaptured) {
  const std::string mark = testing::uniqueName("capture");
  // Pieces on standard output and standard error, a GPU line split between
  // them, and a long line without GPU text.
  const std::string script = "printf 'ggml: - Vulk'; sleep 0.05; printf 'an0: Fake GPU (drv)\\n' >&2; "
                             "printf 'load_tensors: offloaded 12/33 layers to GPU\\n'; "
                             "head -c 300000 /dev/zero | tr '\\0' q; echo; echo " + mark;
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text", testing::shellConfig(script), error)) << error;
  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  EXPECT_TRUE(testing::waitUntil([&] { return !slot.running(); }, 10000));
  EXPECT_TRUE(testing::waitUntil(
      [&] { return testing::readLog("llama-text").find(mark) != std::string::npos; }, 10000));
  EXPECT_EQ(gpuLinesOf(slot),
            "ggml: - Vulkan0: Fake GPU (drv)\nload_tensors: offloaded 12/33 layers to GPU\n");
  slot.parseGpuInfo();
  EXPECT_EQ(slot.gpuDevice, "Fake GPU");
  EXPECT_EQ(slot.gpuOffloadedLayers, 12);
  EXPECT_EQ(slot.gpuTotalLayers, 33);
  slot.reset();

  const std::string expected = "ggml: - Vulkan0: Fake GPU (drv)\nload_tensors: offloaded 12/33 layers to GPU\n" +
                               std::string(300000, 'q') + "\n" + mark + "\n";
  EXPECT_NE(testing::readLog("llama-text").find(expected), std::string::npos);
  EXPECT_EQ(testing::readLog("llama-embedding").find(mark), std::string::npos);
}

}  // namespace
}  // namespace corventide
