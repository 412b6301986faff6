#include "internal/base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "internal/base/fdio.hpp"
#include "internal/base/time.hpp"

namespace base {

namespace {
std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void setLogOutput(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMu());
  logSink() = std::move(sink);
}

void logLine(std::string_view text) {
  std::string line = logPrefix(Time::now());
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMu());
  if (logSink())
    logSink()(line);
  else
    (void)writeAll(STDERR_FILENO, line);
}

void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  {
    // Taking the lock waits for a line being written to finish.
    std::lock_guard lock(logMu());
  }
  ::_exit(status);
}

}  // namespace base
