// The slot's Windows-only behaviour: a reset ends the child's whole tree,
// what the child started and, behind a .cmd wrapper, the program the
// wrapper's command interpreter runs.
#include "broker/llama_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "platform/path.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/child_roles.h"
#include "tests/support/slot_checks.h"

namespace corventide {
namespace {

using testing::expectEmpty;
using testing::SlotTest;

// Records the child's process tree while it runs, resets the slot and then expects every recorded
// process to end, once for each way of starting the fake.
TEST_F(SlotTest, ResetEndsEverythingTheChildStarted) {
  CORVENTIDE_REQUIRE_FAKE_SERVER();
  const std::filesystem::path wrapper = testing::roles::writeCommandWrapper(
      testing::testDataRoot() / (testing::uniqueName("wrapper") + ".cmd"),
      platform::pathFromUtf8(testing::fakeServerPath()));
  struct Case {
    const char* name;
    std::string executable;
  };
  const Case cases[] = {
      {"the fake itself", testing::fakeServerPath()},
      {"the fake behind a .cmd wrapper", platform::pathToUtf8(wrapper)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string mark = testing::uniqueName("tree");
    // The grandchild would live 60 s, far beyond the 5000 ms waited below, so its end in time is
    // not its own doing.
    ModelConfig config =
        testing::fakeConfig("tree", {"--fake-grandchild-s", "60", "--fake-print", mark});
    config.executable = test.executable;
    std::string error;
    ASSERT_TRUE(start(broker.textSlot, "text", config, error)) << error;
    const int grandchild = testing::fakeGrandchildBefore(mark);
    ASSERT_NE(grandchild, 0);
    LlamaSlot& slot = broker.textSlot;
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Must be taken before reset(), which drops the process object whose id is the root of the
    // search.
    const std::vector<std::uint32_t> tree = testing::roles::descendantsOf(slot.process->processId());
    // Guards the loop below against passing on a tree that lacks the grandchild.
    EXPECT_NE(std::find(tree.begin(), tree.end(), static_cast<std::uint32_t>(grandchild)),
              tree.end());
    slot.reset();
    expectEmpty(slot);
    for (const std::uint32_t id : tree) {
      const bool gone = testing::roles::waitUntilGone(id, 5000);
      EXPECT_TRUE(gone) << "process " << id << " of the tree runs on";
      // A survivor is killed after it was reported, so that it does not run on into the next case;
      // the loop still checks the remaining ids.
      if (!gone) platform::killProcess(id);
    }
  }
}

}  // namespace
}  // namespace corventide
