#pragma once
// A scratch folder for a test under /tmp, removed with everything in it when the test ends.

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace base {

class TestDir {
 public:
  explicit TestDir(const char* prefix = "zt") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TestDir() {
    if (!path_.empty())
      ::nftw(
          path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace base
