// Checks of a LlamaSlot shared by the slot tests: its captured GPU lines,
// the fields of an empty slot and the fake's grandchild; and the fixture of
// tests that start children in a slot.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "broker/llama_slot.h"
#include "tests/support/broker_fixture.h"

namespace corventide::testing {

inline std::string gpuLinesOf(LlamaSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.gpuLinesMutex);
  return slot.gpuLines;
}

inline void expectEmpty(LlamaSlot& slot) {
  EXPECT_EQ(slot.process, nullptr);
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(slot.port, 0);
  EXPECT_FALSE(slot.configured);
  EXPECT_TRUE(slot.config.modelId.empty());
  EXPECT_TRUE(slot.config.modelPath.empty());
  EXPECT_TRUE(slot.config.backend.empty());
  EXPECT_TRUE(slot.config.executable.empty());
  EXPECT_TRUE(slot.config.workingDirectory.empty());
  EXPECT_TRUE(slot.config.arguments.empty());
  EXPECT_FALSE(slot.outputReader.joinable());
  EXPECT_EQ(slot.readerState, nullptr);
  EXPECT_EQ(gpuLinesOf(slot), "");
  EXPECT_EQ(slot.gpuDevice, "");
  EXPECT_EQ(slot.gpuOffloadedLayers, 0);
  EXPECT_EQ(slot.gpuTotalLayers, 0);
  EXPECT_FALSE(slot.releasePort);
}

// The pid of the grandchild that the fake, started in the text slot with
// --fake-grandchild and --fake-print `mark`, reports in the "llama-text" log:
// its line comes before the mark's. 0 when it has not shown within 10 s.
inline int fakeGrandchildBefore(const std::string& mark) {
  int grandchild = 0;
  waitUntil(
      [&] {
        const std::string log = readLog("llama-text");
        const std::size_t at = log.find(mark);
        if (at == std::string::npos) return false;
        const std::size_t line = log.rfind("fake grandchild pid ", at);
        return line != std::string::npos &&
               std::sscanf(log.c_str() + line, "fake grandchild pid %d", &grandchild) == 1;
      },
      10000);
  return grandchild;
}

class SlotTest : public BrokerTest {};

}  // namespace corventide::testing
