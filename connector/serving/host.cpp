#include "connector/serving/host.hpp"

#include "connector/core/wire.hpp"

namespace connector {

namespace {

class nobody final : public nodeHost {
 public:
  std::string ownerFor() override { return {}; }
  std::string ownerLabel() override { return {}; }
  const base::Context& stopping() const override { return never_; }
  std::function<void()> noteRequest() override { return nullptr; }
  std::optional<Guest> guestFor(const std::string&, const std::string&) override { return std::nullopt; }
  void noteOpened(const std::string&, const std::string&, base::Time) override {}
  bool hasControlAPI() override { return false; }
  base::Status disableKeyExpiry(const base::Context&, const std::string&) override {
    return base::fail("no daemon to ask for the control API");
  }
  // Only a daemon mints first-login keys: there is none of its to delete here.
  base::Status dropUnusedKey(const std::string&, const std::string&) override { return {}; }
  // Nobody is anyone's guest here: a claim is a device's that wasn't invited, and the feedback
  // form is a page like any other of the reserved ones, which aren't there.
  void serveClaim(httpx::ResponseWriter& w, httpx::Request&, const Identity&, const App&) override {
    textError(w, 403, "not_invited", "You're not invited to this app.");
  }
  void serveFeedback(httpx::ResponseWriter& w, httpx::Request&, const caller&, const App&) override {
    textError(w, 404, "not_found", "404 page not found");
  }
  void serveAdmin(appNode&, httpx::ResponseWriter& w, httpx::Request&) override {
    writeError(w, 503, "unavailable", "not available");
  }

 private:
  const base::Context never_ = base::Context::background();
};

}  // namespace

std::shared_ptr<nodeHost> noHost() { return std::make_shared<nobody>(); }

}  // namespace connector
