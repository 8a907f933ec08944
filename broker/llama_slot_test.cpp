/*
 * Checks the slot in two ways: bare slots are fed strings to pin down which output lines are kept
 * and how device and layer counts are read from them, and real pipes and children, started through
 * the `SlotTest` fixture, show that the reader thread and reset() work together. In the child
 * tests the output travels from the pipe through the reader to both the log and `gpuLines`, which
 * parseGpuInfo() then turns into fields. These tests hold `slot.mutex` while they wait for output,
 * which works because the reader does not take that mutex. They parse before reset(), since
 * reset() empties the slot.
 */
#include "broker/llama_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/slot_checks.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/system.h"

namespace corventide {
namespace {

using testing::expectEmpty;
using testing::gpuLinesOf;
using testing::SlotTest;

// ---------------------------------------------------------------------------
// The line rule of the output reader

TEST(OutputCapture, KeepsWholeGpuLinesAcrossChunks) {
  // `chunks` are handed over in order, as if each came from one read. `gpuLines` and `pending` are
  // what must remain after the last of them.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string gpuLines;
    std::string pending;
  };
  // In the split case "load_tensors: offl" waits in `pending`, the second chunk completes that
  // line and stores it, and its rest "next li" grows to "next line" with the third chunk. That
  // rest has no line feed, so it never reaches `gpuLines`.
  const Case cases[] = {
      {"device line among others",
       {"ggml_vulkan: Found 1 Vulkan devices:\nggml_vulkan: - Vulkan0: Fake GPU (drv) | uma: 0\nmain: x\n"},
       "ggml_vulkan: - Vulkan0: Fake GPU (drv) | uma: 0\n",
       ""},
      {"line split over two reads is stored once",
       {"load_tensors: offl", "oaded 12/33 layers to GPU\nnext li", "ne"},
       "load_tensors: offloaded 12/33 layers to GPU\n",
       "next line"},
      {"only complete lines are tested", {"- Vulkan0: no line feed yet"}, "", "- Vulkan0: no line feed yet"},
      {"carriage return stays part of the line", {"x - Vulkan0: G\r\n"}, "x - Vulkan0: G\r\n", ""},
      {"the blank after offloaded is part of the marker", {"offloaded\nxoffloaded 1/2\n"}, "xoffloaded 1/2\n", ""},
      {"empty chunks and empty lines", {"", "\n\n", "", "- Vulkan\n"}, "- Vulkan\n", ""},
      {"several lines in order", {"a offloaded 1/2 layers to GPU\nb\n- Vulkan1: B\n"},
       "a offloaded 1/2 layers to GPU\n- Vulkan1: B\n", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LlamaSlot slot;
    // The caller owns the unfinished rest and must pass the same string to each call; with a new
    // one per chunk, split lines would lose their beginning.
    std::string pending;
    for (const std::string& chunk : test.chunks) slot.captureOutput(pending, chunk);
    // Read without `gpuLinesMutex`, as no reader thread was started for this slot.
    EXPECT_EQ(slot.gpuLines, test.gpuLines);
    EXPECT_EQ(pending, test.pending);
  }
}

TEST(OutputCapture, UnfinishedLineBeyondTheLimitIsDroppedAndItsRestStandsAlone) {
  const std::string old = "old - Vulkan0: Old\n";
  // 16385 bytes without a line feed after one read: dropped; the rest of that
  // line is then a line of its own.
  {
    LlamaSlot slot;
    std::string pending;
    slot.captureOutput(pending, old);
    // The marker's 10 bytes and 16375 more make 16385, one over the limit. The marker stands at
    // the front on purpose: had the beginning been kept, "tail" would complete a matching line and
    // show up in `gpuLines`.
    slot.captureOutput(pending, "offloaded " + std::string(16375, 'x'));
    EXPECT_TRUE(pending.empty());
    slot.captureOutput(pending, "tail\n");
    EXPECT_EQ(slot.gpuLines, old);
    // The same drop for text without a marker. If any of these bytes survived, they would stand
    // before "z" in the stored line and the comparison below would fail.
    slot.captureOutput(pending, std::string(20000, 'y'));
    slot.captureOutput(pending, "z - Vulkan0: After\n");
    EXPECT_EQ(slot.gpuLines, old + "z - Vulkan0: After\n");
  }
  // Exactly 16384 bytes are kept; a line whose line feed arrives in the read
  // that takes it past the limit is tested whole: it matches, is stored, and
  // being too long goes again at once together with every older line.
  {
    LlamaSlot slot;
    std::string pending;
    slot.captureOutput(pending, old);
    slot.captureOutput(pending, "offloaded " + std::string(16374, 'x'));
    EXPECT_EQ(pending.size(), 16384u);
    // The completed line has 16384 + 1000 bytes and its line feed, 17385 in all. Dropping the old
    // line is not enough to get under the limit, so the new line goes too.
    slot.captureOutput(pending, std::string(1000, 'x') + "\nrest");
    EXPECT_EQ(slot.gpuLines, "");
    EXPECT_EQ(pending, "rest");
  }
}

TEST(OutputCapture, GpuLinesStayWithinTheLimitOldestFirstOut) {
  LlamaSlot slot;
  std::string pending;
  std::string all;
  for (int i = 0; i < 20; ++i) {
    std::string line = "offloaded " + std::to_string(i) + "/99 layers to GPU ";
    // Padding to 999 bytes plus the line feed makes each line exactly 1000 bytes, so the expected
    // remainder can be cut from `all` by a round offset. A 17th line would bring the store to
    // 17000 bytes, over 16384.
    line.resize(999, '.');
    line += '\n';
    all += line;
    slot.captureOutput(pending, line);
    EXPECT_LE(slot.gpuLines.size(), 16384u);
  }
  // 16 lines of 1000 bytes fit; the first four went.
  EXPECT_EQ(slot.gpuLines, all.substr(4000));
  slot.parseGpuInfo();
  EXPECT_EQ(slot.gpuOffloadedLayers, 19);
  EXPECT_EQ(slot.gpuTotalLayers, 99);

  // A device line that was pushed out is no longer reported.
  LlamaSlot pushed;
  // The string is shared with the first slot, so it is emptied to keep any rest of that output
  // from joining the first line here.
  pending.clear();
  pushed.captureOutput(pending, "- Vulkan0: Early GPU\n");
  // Each line has 10 + 990 + 1 = 1001 bytes. The 21-byte device line still fits beside 16 of them
  // (16037 bytes), and the 17th pushes it out.
  for (int i = 0; i < 20; ++i) pushed.captureOutput(pending, "offloaded " + std::string(990, 'o') + "\n");
  pushed.parseGpuInfo();
  EXPECT_EQ(pushed.gpuDevice, "");
}

// ---------------------------------------------------------------------------
// GPU fields

TEST(GpuInfo, DeviceAndLayerRules) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    std::string lines;
    std::string device;
    std::int32_t offloaded;
    std::int32_t total;
  };
  // Numbers are taken one after the other, not as a pair: with "1/2" followed by "4/z" the 4 is
  // stored before the z fails, which leaves 4 and 2. A failing first number leaves both counts of
  // the earlier line in place.
  const Case cases[] = {
      {"nothing captured", "", "", 0, 0},
      {"device up to the blank before the parenthesis",
       "ggml_vulkan: - Vulkan0: AMD Radeon RX 7900 XTX (AMD proprietary driver) | uma: 0\n",
       "AMD Radeon RX 7900 XTX", 0, 0},
      {"no colon after the marker", "- Vulkan0 AMD\n", "", 0, 0},
      {"colon only before the marker", "a: b - Vulkan0 c\n", "", 0, 0},
      {"only blanks after the colon", "- Vulkan0:   \n", "", 0, 0},
      {"blanks skipped", "- Vulkan0:    Name (x)\n", "Name", 0, 0},
      {"a tab is part of the name", "- Vulkan0:\tName\n", "\tName", 0, 0},
      {"name to the line end keeps a carriage return", "- Vulkan0: Name\r\n", "Name\r", 0, 0},
      {"later device wins", "- Vulkan0: A\n- Vulkan1: B\n", "B", 0, 0},
      {"a later line without a name changes nothing", "- Vulkan0: A\n- Vulkan1\n", "A", 0, 0},
      {"layer counts", "load_tensors: offloaded 12/33 layers to GPU\n", "", 12, 33},
      {"signs and white space", "offloaded  +7/ -3 layers to GPU\n", "", 7, -3},
      {"bytes after the digits are ignored", "offloaded 5x/9y layers to GPU\n", "", 5, 9},
      {"first number fails: nothing changes",
       "offloaded 1/2 layers to GPU\noffloaded x/9 layers to GPU\n", "", 1, 2},
      {"second number fails: only the first changes",
       "offloaded 1/2 layers to GPU\noffloaded 4/z layers to GPU\n", "", 4, 2},
      {"out of range", "offloaded 2147483648/5 layers to GPU\n", "", 0, 0},
      {"range limits", "offloaded -2147483648/2147483647 layers to GPU\n", "", kMin, kMax},
      {"leading zeros", "offloaded 0000000000000007/0000000000000000000033 layers to GPU\n", "", 7, 33},
      {"no layer text end", "offloaded 3/4 layers\n", "", 0, 0},
      {"no slash", "offloaded 3 layers to GPU\n", "", 0, 0},
      {"the slash must come before the end text", "offloaded 3 layers to GPU /4\n", "", 0, 0},
      {"later layer line wins", "offloaded 1/2 layers to GPU\noffloaded 3/4 layers to GPU\n", "", 3, 4},
      {"device and layers on one line", "- Vulkan0: G offloaded 1/2 layers to GPU\n",
       "G offloaded 1/2 layers to GPU", 1, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LlamaSlot slot;
    // Values that no case expects: parseGpuInfo() must clear all three fields before it reads the
    // lines, or cases without a device or a count would report these.
    slot.gpuDevice = "stale";
    slot.gpuOffloadedLayers = 98;
    slot.gpuTotalLayers = 99;
    slot.gpuLines = test.lines;
    slot.parseGpuInfo();
    EXPECT_EQ(slot.gpuDevice, test.device);
    EXPECT_EQ(slot.gpuOffloadedLayers, test.offloaded);
    EXPECT_EQ(slot.gpuTotalLayers, test.total);
  }
}

// ---------------------------------------------------------------------------
// Reset

TEST(SlotReset, EmptySlotStaysEmptyAndUsable) {
  // There is no process, reader or port to give back here, so reset() must cope with each being
  // absent, also twice in a row.
  LlamaSlot slot;
  expectEmpty(slot);
  slot.reset();
  expectEmpty(slot);
  slot.reset();
  expectEmpty(slot);
}


TEST_F(SlotTest, ResetOfAnExitedChildClearsEverything) {
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text",
                    testing::fakeConfig("gone", {"--fake-gpu-device", "Gone GPU",
                                                 "--fake-exit-after-output"}),
                    error))
      << error;
  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  const int port = slot.port;
  // An ended child still leaves `process` set, so running() turns false while the exit status can
  // still be asked for.
  EXPECT_TRUE(testing::waitUntil([&] { return !slot.running(); }, 10000));
  EXPECT_EQ(slot.process->exitStatus(), 0);  // it ended by itself
  // The end of the process does not mean that its output has been read: the reader may still be
  // working through the pipe.
  EXPECT_TRUE(testing::waitUntil([&] { return !gpuLinesOf(slot).empty(); }, 10000));
  slot.configured = true;  // as after a healthy probe: stays set after the exit
  slot.parseGpuInfo();
  EXPECT_EQ(slot.gpuDevice, "Gone GPU");
  {
    // The port stays reserved after the child's exit, until reset() gives it back. This inner
    // scope must end before reset(), because `releasePort` locks `startMutex` itself and this
    // thread would otherwise lock it twice.
    std::lock_guard<std::mutex> start(broker.startMutex);
    EXPECT_EQ(broker.reservedPorts.count(port), 1u);
  }
  slot.reset();
  expectEmpty(slot);
  std::lock_guard<std::mutex> start(broker.startMutex);
  EXPECT_EQ(broker.reservedPorts.count(port), 0u);
}

TEST_F(SlotTest, ResetOfARunningChildKillsIt) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text", testing::fakeConfig("running"), error)) << error;
  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Taken now because reset() drops the process object. The check after reset() does not poll, so
  // it relies on reset() having waited for the child's end.
  const int pid = slot.process->processId();
  EXPECT_TRUE(slot.running());
  slot.reset();
  expectEmpty(slot);
  EXPECT_TRUE(testing::processGone(pid));

  // The slot takes the next start.
  ASSERT_TRUE(broker.startLlamaServer(slot, "text", testing::fakeConfig("next"), error)) << error;
  // The start above is made with `slot.mutex` still held, which is possible because
  // startLlamaServer() locks `startMutex` and not the slot.
  EXPECT_TRUE(slot.running());
  EXPECT_NE(slot.port, 0);
}

// Runs a real reader without any child, the test itself holding the pipe's write end. `slot.mutex`
// is not taken, as no other thread can reach the slot.
TEST(SlotLifetime, DestroyingASlotWithARunningReaderDoesNotLeaveItBehind) {
  auto slot = std::make_unique<LlamaSlot>();
  platform::FileHandle writeEnd = slot->startOutputReader("text");
  ASSERT_TRUE(writeEnd.valid());
  ASSERT_TRUE(slot->outputReader.joinable());
  const std::string line = "x - Vulkan0: Held\n";
  ASSERT_TRUE(platform::writeAll(writeEnd, line));
  EXPECT_TRUE(testing::waitUntil([&] { return gpuLinesOf(*slot) == line; }, 10000));
  // The write end stays open, as a process outside the broker's reach would
  // keep it: the reader is woken instead of being waited for.
  slot.reset();
  // Closed only after reset(): closed earlier, it would let the reader reach the end of the pipe
  // by itself, and the wake-up would not be tested.
  writeEnd.close();
}

// ---------------------------------------------------------------------------
// The reader thread with a real child

// The flood that --fake-flood-bytes prints: 64-byte numbered lines, the last
// one cut short.
std::string floodText(std::size_t bytes) {
  std::string text;
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    char head[48];
    // 16 characters of text, 10 digits and a blank make 27, which the padding below brings to 63,
    // and the line feed makes 64.
    std::snprintf(head, sizeof head, "fake flood line %010zu ", line);
    std::string one = head;
    one.resize(63, 'x');
    text += one + "\n";
  }
  // For 300000 bytes the loop builds 4688 lines (300032 bytes); the cut leaves 32 bytes of the
  // last one, without a line feed.
  text.resize(bytes);
  return text;
}

TEST_F(SlotTest, EveryByteOfTheChildReachesTheSlotsLogAndGpuLinesAreCaptured) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  const std::string mark = testing::uniqueName("capture");
  // A line on standard output, then the GPU lines in small pieces on standard
  // error, then a flood without GPU text.
  std::string error;
  ASSERT_TRUE(start(broker.textSlot, "text",
                    testing::fakeConfig("capture", {"--fake-print", mark, "--fake-gpu-lines",
                                                    "--fake-gpu-stderr", "--fake-split-writes",
                                                    "--fake-flood-bytes", "300000",
                                                    "--fake-exit-after-output"}),
                    error))
      << error;
  LlamaSlot& slot = broker.textSlot;
  std::lock_guard<std::mutex> lock(slot.mutex);
  EXPECT_TRUE(testing::waitUntil([&] { return !slot.running(); }, 10000));
  // The device list line "ggml_vulkan: 0 = ..." is missing here though the log below has it: it
  // holds neither "- Vulkan" nor "offloaded ".
  const std::string gpu = "llama_model_load: using device - Vulkan0: Fake GPU 9000 (Fake Driver)\n"
                          "load_tensors: offloaded 12/33 layers to GPU\n";
  EXPECT_TRUE(testing::waitUntil([&] { return gpuLinesOf(slot) == gpu; }, 10000)) << gpuLinesOf(slot);
  slot.parseGpuInfo();
  EXPECT_EQ(slot.gpuDevice, "Fake GPU 9000");
  EXPECT_EQ(slot.gpuOffloadedLayers, 12);
  EXPECT_EQ(slot.gpuTotalLayers, 33);
  // Joins the reader before the log is read, so that the flood's tail has been written by then.
  slot.reset();

  const std::string expected =
      mark + "\nggml_vulkan: 0 = Fake GPU 9000 (Fake Driver) | uma: 0 | fp16: 1\n" + gpu +
      floodText(300000);
  // One search for the whole text also proves the order: a lost, doubled or misplaced byte would
  // break the match.
  EXPECT_NE(testing::readLog("llama-text").find(expected), std::string::npos);
  EXPECT_EQ(testing::readLog("llama-embedding").find(mark), std::string::npos);
}

// The same slot, `embeddingSlot`, is used throughout, so the log can depend on nothing but the
// name. The comparison is exact: "Text" goes to the embedding log.
TEST_F(SlotTest, OnlyTheNameTextSelectsTheTextLog) {
  struct Case {
    const char* slotName;
    const char* log;
    const char* otherLog;
  };
  const Case cases[] = {
      {"embedding", "llama-embedding", "llama-text"},
      {"Text", "llama-embedding", "llama-text"},
      {"text", "llama-text", "llama-embedding"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.slotName);
    // A new mark per case, since two cases write to the same log and an earlier case's line must
    // not satisfy a later one.
    const std::string mark = testing::uniqueName(std::string("name-") + test.slotName);
    std::string error;
    ASSERT_TRUE(start(broker.embeddingSlot, test.slotName,
                      testing::fakeConfig("name", {"--fake-print", mark, "--fake-exit-after-output"}),
                      error));
    // Held to the end of this pass only, so the next pass starts its child with the slot unlocked.
    std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
    EXPECT_TRUE(testing::waitUntil([&] { return !broker.embeddingSlot.running(); }, 10000));
    broker.embeddingSlot.reset();  // the child has gone: the reader saw the end
    EXPECT_NE(testing::readLog(test.log).find(mark + "\n"), std::string::npos);
    EXPECT_EQ(testing::readLog(test.otherLog).find(mark), std::string::npos);
  }
}

}  // namespace
}  // namespace corventide
