// POSIX parts of the fake llama-server: a grandchild forked into a session
// and process group of its own, and the wait for SIGTERM.
#include "tests/fake_llama_server_os.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace corventide::fake {

const char* const kIgnoreSigtermOption = "--fake-ignore-sigterm";

bool runAsGrandchild(const std::vector<std::string>&) { return false; }

std::uint32_t startGrandchild(long long seconds) {
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::setsid();  // own session and group: a kill of the fake's group misses it
    struct timespec rest = {static_cast<time_t>(seconds), 0};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  return static_cast<std::uint32_t>(pid);
}

namespace {
sigset_t terminationSignal() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  return term;
}
}  // namespace

void prepareForTheEnd(bool ignoreSigterm) {
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM is taken by sigtimedwait: blocked before any thread exists, so
  // that every thread inherits the mask.
  const sigset_t term = terminationSignal();
  if (ignoreSigterm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }
}

void waitForTheEnd(std::chrono::steady_clock::time_point deadline, bool ignoreSigterm) {
  const sigset_t term = terminationSignal();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (ignoreSigterm) {
      std::this_thread::sleep_for(left);
      continue;
    }
    struct timespec wait = {static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
    if (::sigtimedwait(&term, nullptr, &wait) == SIGTERM) return;
  }
}

}  // namespace corventide::fake
