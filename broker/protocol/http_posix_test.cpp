// A send that a signal interrupts part way resumes where it stopped.
#include "broker/protocol/http.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "tests/support/interrupting_signal.h"
#include "tests/support/loopback_pair.h"

namespace corventide {
namespace {

using testing::LoopbackPair;
using testing::readToEnd;

using corventide::testing::InterruptingSignal;

TEST(SendAll, ResumesAfterAPartialSend) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  InterruptingSignal signal;
  // More than the socket buffers hold: the send blocks until the peer reads,
  // and a signal that interrupts it makes it return what it sent so far.
  std::string data(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::string received;
  const pthread_t sender = pthread_self();
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_kill(sender, SIGUSR1);
    }
    received = readToEnd(pair.client);
  });
  const bool sent = sendAll(pair.server, data);
  platform::closeSocket(pair.server);
  pair.server = platform::kInvalidSocket;
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size();
}

}  // namespace
}  // namespace corventide
