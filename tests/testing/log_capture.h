// Captures the lines the logger writes while it is alive; restores the standard output after.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace tavik::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Flushes the logger and returns every line written so far (without line feeds).
  std::vector<std::string> Lines();
  // Like Lines(), then forgets the lines taken.
  std::vector<std::string> Take();
  // Take() as one text, each line followed by a line feed.
  std::string TakeText();
  // True when some line written so far contains `text`.
  bool Contains(const std::string& text);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavik::testing
