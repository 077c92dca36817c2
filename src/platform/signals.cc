/*
 * Runs one detached thread that takes SIGINT and SIGTERM with sigwait and hands each one to every
 * subscribed queue while holding the hub's mutex. Subscribe and Unsubscribe take the same mutex,
 * so the list never changes during a delivery.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik::platform {

namespace {

struct Hub {
  std::mutex mu;
  std::vector<std::shared_ptr<base::SignalQueue>> subscribers;
};

Hub& TheHub() {
  static Hub* hub = new Hub();  // used by the signal thread until the process ends
  return *hub;
}

sigset_t ExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void InitSignalHandling() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = ExitSignals();
    // Blocking before the thread is created lets the thread inherit the mask; sigwait only takes
    // signals that are blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::lock_guard lock(TheHub().mu);
        // The default action is restored and the signal is unblocked in this thread alone, so that
        // raise ends the process.
        if (TheHub().subscribers.empty()) {
          // Nobody waits for it (a command run): the signal takes its default effect.
          ::signal(sig, SIG_DFL);
          sigset_t one;
          sigemptyset(&one);
          sigaddset(&one, sig);
          pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
          ::raise(sig);
        }
        for (const auto& s : TheHub().subscribers) s->TrySend();
      }
    }).detach();
  });
}

std::shared_ptr<base::SignalQueue> SubscribeExitSignals() {
  auto q = std::make_shared<base::SignalQueue>(1);
  std::lock_guard lock(TheHub().mu);
  TheHub().subscribers.push_back(q);
  return q;
}

void Unsubscribe(const std::shared_ptr<base::SignalQueue>& subscription) {
  std::lock_guard lock(TheHub().mu);
  auto& subs = TheHub().subscribers;
  subs.erase(std::remove(subs.begin(), subs.end(), subscription), subs.end());
}

}  // namespace tavik::platform
