// Checks of a LlamaSlot shared by the slot tests: its captured GPU lines and
// the fields of an empty slot; and the fixture of tests that start children
// in a slot.
#pragma once

#include <gtest/gtest.h>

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

class SlotTest : public BrokerTest {};

}  // namespace corventide::testing
