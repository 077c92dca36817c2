#include "daemon/daemon.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include "base/signal_queue.h"
#include "daemon/status_keeping.h"
#include "daemon/update_loop.h"
#include "logging/logger.h"
#include "logging/panic.h"

namespace tavik::daemon {

namespace {

void updateLoop(std::stop_token stop, base::WaitGroup& wg, supervisor::Supervisor& s) {
  logging::LogIfPanic([&] {
    base::Status result;
    {
      UpdateLoop loop(s);
      try {
        result = loop.Run(stop);
      } catch (...) {
        // The exit steps run before the crash report ends the process.
        loop.Shutdown();
        wg.Done();
        logging::Wait();
        throw;
      }
    }
    wg.Done();
    if (!result) {
      // The report does not flush queued log lines; the reason must reach the log first.
      logging::Wait();
      throw std::runtime_error(result.error().Message());
    }
  });
}

}  // namespace

std::jthread RunAsync(std::stop_token stop, base::WaitGroup& wg, supervisor::Supervisor& s) {
  wg.Add(1);
  s.ForceUpdateChan = std::make_shared<base::SignalQueue>(kForceUpdateCapacity);
  // The service holds the single-instance lock from here on: it alone writes the status file.
  if (!s.StatusFile) s.StatusFile = OpenStatusFile(s.Home(), s.Clock());
  WatchAgentStatus(s);
  // The loop ends on `stop`, not on the thread's own stop request.
  return std::jthread(updateLoop, std::move(stop), std::ref(wg), std::ref(s));
}

}  // namespace tavik::daemon
