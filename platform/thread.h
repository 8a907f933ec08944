// Detached threads with a small stack, for the broker's one-thread-per-
// connection model: many threads may exist at once, each needing little stack,
// and none is ever joined.
//
// Threads: startDetachedThread may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>

namespace corventide::platform {

// The stack of a connection thread. A sanitizer build gets a larger one, as
// its instrumentation grows every frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSmallThreadStackBytes = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kSmallThreadStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t kSmallThreadStackBytes = 256 * 1024;
#endif
#else
inline constexpr std::size_t kSmallThreadStackBytes = 256 * 1024;
#endif

// Runs `body` on a new detached thread whose stack holds `stackBytes` (raised
// to the platform's minimum when smaller). True once the thread exists; false
// when it cannot be started, and then `body` has not run and has been
// destroyed. Never throws. An exception that leaves `body` ends the program,
// as on any thread.
bool startDetachedThread(std::function<void()> body,
                         std::size_t stackBytes = kSmallThreadStackBytes);

}  // namespace corventide::platform
