#include "base/wait_group.h"

#include <cstdlib>

namespace tavik::base {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more Done() than Add(): a programming error
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace tavik::base
