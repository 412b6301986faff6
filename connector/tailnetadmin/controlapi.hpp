#pragma once
// What the daemon needs of the tailnet's control plane: seven operations, served by the admin
// API client for every installation and, in development, by a local Headscale server driven
// through its command-line program.

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/tsapi/client.hpp"

namespace connector {

class controlAPI {
 public:
  virtual ~controlAPI() = default;
  virtual base::Result<tsapi::Key> CreateAuthKey(const base::Context& ctx, const tsapi::KeyRequest& req) = 0;
  virtual base::Status DeleteDevice(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status DeleteKey(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<std::vector<tsapi::Device>> Devices(const base::Context& ctx) = 0;
  virtual base::Status DisableKeyExpiry(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status SetDeviceTags(const base::Context& ctx, const std::string& id,
                                     const std::vector<std::string>& tags) = 0;
  virtual base::Result<std::string> UserLogin(const base::Context& ctx, const std::string& id) = 0;
};

// The admin API client as the control API.
class adminControl : public controlAPI {
 public:
  explicit adminControl(std::shared_ptr<tsapi::Client> client) : c_(std::move(client)) {}
  base::Result<tsapi::Key> CreateAuthKey(const base::Context& ctx, const tsapi::KeyRequest& req) override;
  base::Status DeleteDevice(const base::Context& ctx, const std::string& id) override;
  base::Status DeleteKey(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<tsapi::Device>> Devices(const base::Context& ctx) override;
  base::Status DisableKeyExpiry(const base::Context& ctx, const std::string& id) override;
  base::Status SetDeviceTags(const base::Context& ctx, const std::string& id,
                             const std::vector<std::string>& tags) override;
  base::Result<std::string> UserLogin(const base::Context& ctx, const std::string& id) override;
  tsapi::Client& client() { return *c_; }

 private:
  std::shared_ptr<tsapi::Client> c_;
};

// A development Headscale server, reached by running its program once per operation.
class headscaleAPI : public controlAPI {
 public:
  headscaleAPI(std::string bin, std::string config) : bin_(std::move(bin)), config_(std::move(config)) {}
  base::Result<tsapi::Key> CreateAuthKey(const base::Context& ctx, const tsapi::KeyRequest& req) override;
  base::Status DeleteDevice(const base::Context& ctx, const std::string& id) override;
  base::Status DeleteKey(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<tsapi::Device>> Devices(const base::Context& ctx) override;
  base::Status DisableKeyExpiry(const base::Context& ctx, const std::string& id) override;
  base::Status SetDeviceTags(const base::Context& ctx, const std::string& id,
                             const std::vector<std::string>& tags) override;
  base::Result<std::string> UserLogin(const base::Context& ctx, const std::string& id) override;

  // How long one run of the program may take.
  std::chrono::milliseconds limit{20000};

 private:
  base::Result<std::string> run(const base::Context& ctx, const std::vector<std::string>& args);
  std::string bin_, config_;
};

}  // namespace connector
