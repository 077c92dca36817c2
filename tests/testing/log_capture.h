// Captures the lines written by every logger while it lives; restores the standard output as the
// destination when destroyed.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"

namespace tavik::testing {

class LogCapture {
 public:
  // Entries logged before the capture starts still go to the old destination.
  LogCapture() : writer_(std::make_shared<CaptureWriter>()) {
    logging::Wait();
    logging::SetLoggerDest(writer_);
  }
  ~LogCapture() {
    logging::Wait();
    logging::SetLoggerDest(logging::StdoutWriter());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far (after the queue has been drained), and forgets them.
  std::vector<std::string> Take() {
    logging::Wait();
    std::lock_guard lock(writer_->mu);
    return std::exchange(writer_->lines, {});
  }

 private:
  struct CaptureWriter : logging::Writer {
    base::Status Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return {};
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<CaptureWriter> writer_;
};

}  // namespace tavik::testing
