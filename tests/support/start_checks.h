// The fixture of the start tests: a broker with a job, the slot's empty
// state and the port reservations; and a child that neither listens nor ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "tests/support/broker_fixture.h"

namespace corventide::testing {

// The fake llama-server held in its listen delay for a minute: it runs
// without taking its port.
inline ModelConfig idleFake() { return fakeConfig("idle", {"--fake-listen-delay-ms", "60000"}); }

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

}  // namespace corventide::testing
