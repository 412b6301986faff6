#include "connector/serving/host.hpp"

namespace connector {

namespace {

class nobody final : public nodeHost {
 public:
  std::string ownerFor() override { return {}; }
  std::string ownerLabel() override { return {}; }
  const base::Context& stopping() const override { return never_; }
  std::function<void()> noteRequest() override { return nullptr; }
  bool hasControlAPI() override { return false; }
  base::Status disableKeyExpiry(const base::Context&, const std::string&) override {
    return base::fail("no daemon to ask for the control API");
  }
  // Only a daemon mints first-login keys: there is none of its to delete here.
  base::Status dropUnusedKey(const std::string&, const std::string&) override { return {}; }

 private:
  const base::Context never_ = base::Context::background();
};

}  // namespace

std::shared_ptr<nodeHost> noHost() { return std::make_shared<nobody>(); }

}  // namespace connector
