// Session log POSIX-only checks: the descriptors a log holds (from /proc)
// and a marker that cannot be opened because no descriptor is free (a
// lowered RLIMIT_NOFILE).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "logs/session_log.h"
#include "tests/support/log_support.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using testing::SessionLogTest;

TEST_F(SessionLogTest, HoldsNoDescriptorButTheMarkerAndThatOneCloseOnExec) {
  SessionLog log("llama-text", 2);
  log.append("text\n");
  const fs::path session = fs::canonical(testing::SessionLogTestPeer::sessionDirectory(log));

  std::vector<std::string> open;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || target.parent_path() != session) continue;
    open.push_back(target.filename().string());
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << target;
  }
  EXPECT_EQ(open, std::vector<std::string>{".active"});
}

// No descriptor can be opened during the scope: every descriptor below the
// lowest free one is in use, and the limit is lowered to that one.
class ScopedNoFreeDescriptor {
 public:
  ScopedNoFreeDescriptor() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0) ok_ = false;
    if (!ok_) return;
    ::close(lowestFree);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedNoFreeDescriptor() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScopedNoFreeDescriptor(const ScopedNoFreeDescriptor&) = delete;
  ScopedNoFreeDescriptor& operator=(const ScopedNoFreeDescriptor&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

TEST_F(SessionLogTest, AMarkerThatCannotBeMadeSilencesTheLogForGood) {
  const fs::path logRoot = root("llama-text");
  makeEndedSession(logRoot / "session-1-1");
  SessionLog log("llama-text", 2);
  {
    ScopedNoFreeDescriptor noDescriptor;
    ASSERT_TRUE(noDescriptor.ok());
    log.append("lost\n");
  }
  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(fs::is_directory(session)) << "the directory comes before the marker";
  EXPECT_TRUE(fs::is_empty(session));

  log.append("lost as well, although descriptors are free again\n");
  EXPECT_TRUE(fs::is_empty(session));
  EXPECT_TRUE(fs::exists(logRoot / "session-1-1" / "output.log")) << "a failed log runs no retention";
}

}  // namespace
}  // namespace corventide
