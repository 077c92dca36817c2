// Captures the log lines written while it is alive (header-only; link tavik_logging to use it).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"

namespace tavik::testing {

class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<Writer>()) { logging::SetLoggerDest(writer_); }
  ~LogCapture() {
    logging::Wait();
    logging::SetLoggerDest(logging::StdoutWriter());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far (after the queue drained), and forgets them.
  std::vector<std::string> Take() {
    logging::Wait();
    std::lock_guard lock(writer_->mu);
    return std::exchange(writer_->lines, {});
  }

  // Everything taken so far as one text, one line each.
  std::string TakeText() {
    std::string out;
    for (const auto& l : Take()) out += l;
    return out;
  }

 private:
  struct Writer : logging::Writer {
    base::Status Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return {};
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Writer> writer_;
};

}  // namespace tavik::testing
