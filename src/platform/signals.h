// Delivery of SIGINT and SIGTERM to every interested party. The signals are blocked in every
// thread and taken by one dedicated thread with sigwait(), which hands each signal to every
// subscriber; no work runs inside an asynchronous signal handler.
#pragma once

#include <memory>

#include "base/signal_queue.h"

namespace tavik::platform {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later) and
// starts the signal thread. A signal that arrives while nobody is subscribed takes its default
// effect (the process ends). Call at the top of main(), before other threads are started.
// Idempotent and thread-safe.
void InitSignalHandling();

// A new subscription: a queue (room for one signal; further signals while it is full are
// dropped) that receives every SIGINT and SIGTERM from now on. Thread-safe.
[[nodiscard]] std::shared_ptr<base::SignalQueue> SubscribeExitSignals();

// Removes a subscription.
void Unsubscribe(const std::shared_ptr<base::SignalQueue>& subscription);

}  // namespace tavik::platform
