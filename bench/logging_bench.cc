// Cost of logging on the calling thread, and throughput of the rotating log file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "logfile/rotating_writer.h"
#include "logging/logger.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

class Discard final : public logging::Writer {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

// One Info call with arguments, as the logging thread pays for it: header, time stamp, message
// and the hand-off to the queue. The destination discards, and every 500 calls the timer stops
// until the writer thread has emptied the queue, so the queue never fills and no back-pressure
// is measured ("max_queued" shows the deepest the queue got). BM_InfoCallIntoLogFile below is the
// sustained case with back-pressure.
void BM_InfoCall(benchmark::State& state) {
  logging::SetLoggerDest(std::make_shared<Discard>());
  logging::Logger& log = logging::NewPackageLogger("bench", "Bench");
  std::size_t max_queued = 0;
  int64_t i = 0;
  for (auto _ : state) {
    log.Info("Request {} to {} took {} ms", i, "/agent/supervisor/", 42);
    if (++i % 500 == 0) {
      state.PauseTiming();
      max_queued = std::max(max_queued, logging::QueuedEntries());
      while (logging::QueuedEntries() > 0) std::this_thread::yield();
      state.ResumeTiming();
    }
  }
  logging::Wait();
  state.counters["max_queued"] = static_cast<double>(max_queued);
  logging::SetLoggerDest(logging::StdoutWriter());
}
BENCHMARK(BM_InfoCall);

// The same call when the destination is the rotating log file: sustained, so the logging thread
// runs at the writer thread's pace once the queue is full (back-pressure included).
void BM_InfoCallIntoLogFile(benchmark::State& state) {
  testing::TempDir dir;
  auto file = std::make_shared<logfile::RotatingWriter>(
      logfile::RotatingWriter::Options{.filename = dir.Join("tavik-supervisor-0.0.0.log")});
  class FileDest final : public logging::Writer {
   public:
    explicit FileDest(std::shared_ptr<logfile::RotatingWriter> f) : f_(std::move(f)) {}
    base::Status Write(std::string_view line) override {
      if (auto n = f_->Write(line); !n) return base::Fail(n.error());
      return {};
    }
    std::shared_ptr<logfile::RotatingWriter> f_;
  };
  logging::SetLoggerDest(std::make_shared<FileDest>(file));
  logging::Logger& log = logging::NewPackageLogger("bench", "Bench");
  int64_t i = 0;
  for (auto _ : state) log.Info("Request {} to {} took {} ms", ++i, "/agent/supervisor/", 42);
  logging::Wait();
  state.SetItemsProcessed(state.iterations());
  logging::SetLoggerDest(logging::StdoutWriter());
}
BENCHMARK(BM_InfoCallIntoLogFile)->UseRealTime();

// Sustained 150-byte lines into the rotating writer with the product's limits (5 MB, 3 backups),
// rotations and clean-ups included.
void BM_RotatingWriter150ByteLines(benchmark::State& state) {
  testing::TempDir dir;
  logfile::RotatingWriter w({.filename = dir.Join("tavik-supervisor-0.0.0.log")});
  std::string line(149, 'x');
  line += '\n';
  for (auto _ : state) {
    if (!w.Write(line)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RotatingWriter150ByteLines)->UseRealTime();

}  // namespace
}  // namespace tavik
