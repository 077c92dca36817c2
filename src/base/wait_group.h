// Counts running tasks; Wait() blocks until the count is back to zero (Go's sync.WaitGroup).
#pragma once

#include <condition_variable>
#include <mutex>

namespace tavik::base {

class WaitGroup {
 public:
  // Adds `n` tasks. Thread-safe.
  void Add(int n = 1);
  // Marks one task finished. Thread-safe.
  void Done();
  // Blocks until every added task is done.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace tavik::base
