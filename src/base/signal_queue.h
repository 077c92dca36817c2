// A bounded queue of empty signals. Senders never block: a signal sent to a full queue is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace tavik::base {

class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity) : capacity_(capacity) {}
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Adds one signal unless the queue is full. Returns false when the signal was dropped.
  // Never blocks for longer than the queue's own short critical section. Thread-safe.
  bool TrySend();

  // Takes one signal if there is one.
  bool TryReceive();

  // Blocks until a signal can be taken (returns true, the signal is taken), `stop` is requested
  // or the monotonic `deadline` of `clock` passes (returns false).
  bool Receive(std::stop_token stop, Clock& clock, MonoTime deadline = MonoTime::max());

  [[nodiscard]] std::size_t Size() const;
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t count_ = 0;
};

}  // namespace tavik::base
