#pragma once
// The configuration store: config.json (the published apps and the owner) and the commands file
// beside it (each app's run command and folder). Commands change them only under the
// configuration lock, by loading both, changing the result and saving both; the daemon reads
// them without it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

// One published app.
struct App {
  std::string Name;
  std::string Slug;  // a DNS label: the node's host name, the tag suffix, folder names
  int64_t Port = 0;  // on 127.0.0.1; as wide as the file's numbers, so a wrong one is shown as written
  bool Shareable = false;
  std::string Run;  // kept in the commands file; empty when the person runs the app
  std::string Dir;  // absolute folder that Run runs in
  // Filled in by the checks before they probe the app; never written.
  std::string owner;
  std::string ownerName;

  base::Status Validate() const;
  // The app's JSON summary (appInfo), embedded in node statuses and results.
  base::Json view() const;
};

struct Config {
  std::vector<App> Apps;
  std::string Owner;       // the owner's tailnet login
  std::string OwnerLabel;  // the owner's display label

  // Writes the commands file, then the configuration file.
  base::Status Save(const std::string& path) const;
  base::Status saveCommands(const std::string& path) const;

  std::optional<App> Find(std::string_view slug) const;
  void Upsert(const App& app);
  void Remove(std::string_view slug);
  // The app with this slug, or an error with a hint when the text names another app.
  base::Result<App> Published(std::string_view slug) const;
  std::string publishedAs(std::string_view text) const;

  // The configuration file's form (the commands stay out of it).
  base::Json toJSON() const;
};

// Both files read and merged. `exists` tells whether the configuration file was there.
base::Result<Config> loadConfigFile(const std::string& path, bool* exists = nullptr);
base::Result<Config> LoadConfig(const std::string& path);

// Runs f holding the configuration lock (the file path + ".lock").
base::Status lockConfig(const std::string& path, const std::function<base::Status()>& f);
// Load, change, save under the lock; a failing change saves nothing.
base::Status UpdateConfig(const std::string& path, const std::function<base::Status(Config&)>& change);

// Whether s matches the slug pattern "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$": a DNS label of
// lowercase letters, digits and dashes, neither starting nor ending with a dash. Matched by
// hand: compiling the expression cost every command that reads the configuration more than
// the rest of the read.
bool matchesSlugPattern(std::string_view s);
std::string Slugify(std::string_view name);

// Whether standard input is a terminal: changes only a person may make need one.
bool fromTerminal();

std::string defaultConfigPath();
std::string defaultStateDir();
std::string defaultLogPath();
std::string credentialsPath(const std::string& configPath);
std::string commandsPath(const std::string& configPath);

}  // namespace connector
