#include "testing/log_capture.h"

#include <utility>

namespace tavik::testing {

class LogCapture::Sink : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    lines.emplace_back(line);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  logging::Wait();
  logging::SetLoggerDest(sink_);
}

LogCapture::~LogCapture() {
  logging::Wait();
  logging::SetLoggerDest(logging::StdoutWriter());
}

std::vector<std::string> LogCapture::Lines() {
  logging::Wait();
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::Take() {
  logging::Wait();
  std::lock_guard lock(sink_->mu);
  return std::exchange(sink_->lines, {});
}

std::string LogCapture::TakeText() {
  std::string out;
  for (const auto& l : Take()) out += l + "\n";
  return out;
}

bool LogCapture::Contains(const std::string& text) {
  for (const auto& l : Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavik::testing
