// Windows parts of the fake llama-server: the grandchild is this program
// started again in its grandchild role, handed this process's standard
// handles; the end is only the deadline (there is no SIGTERM).
#include "tests/fake_llama_server_os.h"

#include <thread>

#include "platform/diagnostics.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/system.h"

namespace corventide::fake {

namespace {
constexpr const char* kGrandchildOption = "--fake-grandchild-sleep-s";
}  // namespace

const char* const kIgnoreSigtermOption = "";

bool runAsGrandchild(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 || arguments[0] != kGrandchildOption) return false;
  long long seconds = 0;
  for (char c : arguments[1]) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return true;
}

std::uint32_t startGrandchild(long long seconds) {
  platform::ProcessSpec spec;
  spec.executable = platform::pathToUtf8(platform::executablePath());
  spec.arguments = {kGrandchildOption, std::to_string(seconds)};
  std::uint32_t error = 0;
  platform::FileHandle input = platform::openNullDevice(error);
  spec.standardInput = input.native();
  spec.standardOutput = platform::standardOutputHandle();
  platform::SpawnResult started = platform::spawnProcess(spec);
  return started.process ? started.process->processId() : 0;
}

void prepareForTheEnd(bool) {}

void waitForTheEnd(std::chrono::steady_clock::time_point deadline, bool) {
  std::this_thread::sleep_until(deadline);
}

}  // namespace corventide::fake
