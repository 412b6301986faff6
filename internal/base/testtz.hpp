#pragma once
// A test's time zone: TZ set for the object's life, then put back as it was (or unset).

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace base {

class TestTZ {
 public:
  explicit TestTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TestTZ() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TestTZ(const TestTZ&) = delete;
  TestTZ& operator=(const TestTZ&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace base
