// Starting a child, Windows form: a start that CreateProcessW refuses, or
// that passes what the system takes (a working directory of more than
// MAX_PATH units, a command line of 32,767 units or more), names its code in
// the start message and leaves no child and an empty slot.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "broker/broker.h"
#include "broker/llama_slot.h"
#include "platform/path.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/start_checks.h"

namespace corventide {
namespace {

using testing::StartTest;

TEST_F(StartTest, FailedCreationGivesTheWindowsCodeAndLeavesNothing) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  struct Case {
    const char* name;
    std::string executable;
    std::string workingDirectory;
    std::set<std::uint32_t> codes;  // what the system may answer
    std::size_t padding = 0;        // the length of an argument added first
  };
  const std::string missingDirectory = platform::pathToUtf8(testing::testDataRoot() / "missing");
  const std::string directory = testing::currentDirectoryText();
  const std::string fake = testing::fakeServerPath();
  // Past MAX_PATH; it need not exist to be refused.
  const std::string deepDirectory = missingDirectory + "\\" + std::string(300, 'd');
  const Case cases[] = {
      {"missing executable", missingDirectory + "\\llama-server.exe", directory,
       {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}},
      {"executable not on the path", "no-such-llama-server-for-this-test", directory,
       {ERROR_FILE_NOT_FOUND}},
      {"missing working directory", fake, missingDirectory, {ERROR_DIRECTORY, ERROR_PATH_NOT_FOUND}},
      // The configured text as it stands, not the broker's own directory.
      {"empty working directory", fake, "", {ERROR_DIRECTORY}},
      {"working directory past MAX_PATH", fake, deepDirectory, {ERROR_FILENAME_EXCED_RANGE}},
      {"command line of 32,767 units or more", fake, directory, {ERROR_FILENAME_EXCED_RANGE},
       32767},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ModelConfig config = testing::idleFake();
    config.executable = test.executable;
    config.workingDirectory = test.workingDirectory;
    if (test.padding > 0) config.arguments.push_back(std::string(test.padding, 'a'));
    config.arguments.push_back(testing::uniqueName("failed"));
    const std::set<int> childrenBefore = testing::childrenOfThisProcess();
    const std::string prefix = "embedding llama-server start failed: ";
    const std::size_t loggedBefore = testing::debugMessagesWith(prefix).size();
    std::string error;
    {
      std::lock_guard<std::mutex> lock(broker.embeddingSlot.mutex);
      EXPECT_FALSE(broker.startLlamaServer(broker.embeddingSlot, "embedding", config, error));
      expectSlotEmpty(broker.embeddingSlot);
    }
    ASSERT_TRUE(error.starts_with(prefix) && error.ends_with(".")) << error;
    const std::string code = error.substr(prefix.size(), error.size() - prefix.size() - 1);
    EXPECT_EQ(test.codes.count(static_cast<std::uint32_t>(std::stoul(code))), 1u) << error;
    EXPECT_EQ(testing::debugMessagesWith(config.arguments.back()).size(), 1u);  // the start line
    EXPECT_EQ(testing::debugMessagesWith(prefix).size(), loggedBefore + 1);
    EXPECT_EQ(testing::debugMessagesWith(prefix).back(), error);
    EXPECT_TRUE(reserved().empty());
    for (int child : testing::childrenOfThisProcess()) {
      EXPECT_EQ(childrenBefore.count(child), 1u) << "child " << child << " was left behind";
    }
  }
}

}  // namespace
}  // namespace corventide
