// POSIX threads for platform/thread.h: pthread_create with a chosen stack size
// and the detached state set before the thread exists.
#include "platform/thread.h"

#include <pthread.h>

#include <climits>
#include <memory>
#include <new>

namespace corventide::platform {

namespace {

void* runThreadBody(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

// A pthread attribute object that is destroyed on every path.
class ThreadAttributes {
 public:
  ThreadAttributes() : ok_(pthread_attr_init(&attributes_) == 0) {}
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_;
  bool ok_;
};

}  // namespace

bool startDetachedThread(std::function<void()> body, std::size_t stackBytes) {
  if (!body) return false;
  if (stackBytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
    stackBytes = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  }
  ThreadAttributes attributes;
  if (!attributes.ok()) return false;
  if (pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED) != 0) return false;
  if (pthread_attr_setstacksize(attributes.get(), stackBytes) != 0) return false;

  std::unique_ptr<std::function<void()>> owned(new (std::nothrow)
                                                   std::function<void()>(std::move(body)));
  if (!owned) return false;
  pthread_t thread;
  if (pthread_create(&thread, attributes.get(), runThreadBody, owned.get()) != 0) return false;
  // The thread owns the body from here on.
  owned.release();
  return true;
}

}  // namespace corventide::platform
