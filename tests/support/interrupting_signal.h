// A test helper: while it lives, SIGUSR1 has a handler that does nothing and
// does not restart system calls, so sending the signal to a thread interrupts
// whatever call that thread is blocked in (EINTR).
#pragma once

#include <signal.h>

namespace corventide::testing {

class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace corventide::testing
