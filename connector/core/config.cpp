/*
 * Reads, checks and writes the configuration as two JSON files: the main file with apps, owner and
 * label, and a commands file beside it mapping slugs to a run command and folder. loadConfigFile
 * reads both, merges each command into its app by slug and validates every app. Save writes the
 * commands file first, then the main file from toJSON, which leaves Run and Dir out. UpdateConfig
 * loads, changes and saves while holding an exclusive lock on a separate .lock file, so changes
 * made by several processes don't overwrite one another.
 */
#include "connector/core/config.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "connector/core/lock_unix.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Only these four members are read here; Run and Dir are filled in later from the commands file.
base::Status decodeApp(const base::Json& v, const std::string& where, App& app) {
  return base::decodeObject(
      v, "App", where,
      {
          {"name", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, app.Name); }},
          {"slug", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, app.Slug); }},
          {"port", [&](const base::Json& x, const std::string& w) { return base::decodeInt(x, w, app.Port); }},
          {"shareable",
           [&](const base::Json& x, const std::string& w) { return base::decodeBool(x, w, app.Shareable); }},
      });
}

base::Status decodeConfig(const base::Json& v, Config& cfg) {
  return base::decodeObject(
      v, "Config", "",
      {
          {"apps",
           [&](const base::Json& x, const std::string& w) { return base::decodeList<App>(x, w, cfg.Apps, decodeApp); }},
          {"owner", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, cfg.Owner); }},
          {"ownerLabel",
           [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, cfg.OwnerLabel); }},
      });
}

struct AppCommand {
  std::string run;
  std::string dir;
};

// The commands file: slug -> {"run", "dir"}. Slugs are map keys, matched exactly.
base::Status decodeCommands(const base::Json& v, std::map<std::string, AppCommand>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(base::jsonTypeError(v, "", "map of commands"));
  for (const auto& [slug, value] : v.items()) {
    AppCommand c;
    auto s = base::decodeObject(
        value, "appCommand", slug,
        {
            {"run", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, c.run); }},
            {"dir", [&](const base::Json& x, const std::string& w) { return base::decodeString(x, w, c.dir); }},
        });
    if (!s) return s;
    // A slug that names no app is kept here but merges into nothing, so the next save drops it.
    out[slug] = std::move(c);
  }
  return {};
}

}  // namespace

bool matchesSlugPattern(std::string_view s) {
  // 63 is the DNS label length limit. The loop then allows only a-z, 0-9 and the dash, so "a-b"
  // passes while "A", "a_b" and "-a" fail.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

base::Status App::Validate() const {
  // The checks run in this order and the first failure is returned, so an app with a blank name, a
  // bad slug and port 0 reports only the name.
  if (base::trimSpace(Name).empty()) return base::fail("app name is empty");
  if (!matchesSlugPattern(Slug))
    return base::fail(
        fmt::format("slug {} must be lowercase letters, digits and dashes (a DNS label, at most 63 characters)",
                    base::quote(Slug)));
  if (Port < 1 || Port > 65535) return base::fail(fmt::format("port {} is out of range", Port));
  // An empty Dir fails here as well, since it doesn't start with a slash.
  if (!Run.empty() && !Dir.starts_with("/"))
    return base::fail(fmt::format("{} runs a command, so it needs an absolute directory to run it in, not {}", Slug,
                                  base::quote(Dir)));
  if (Run.empty() && !Dir.empty())
    return base::fail(fmt::format("{} has a directory but no command to run in it", Slug));
  return {};
}

base::Json App::view() const {
  base::Json j = base::Json::object();
  j["name"] = Name;
  j["slug"] = Slug;
  j["port"] = Port;
  if (Shareable) j["shareable"] = true;
  if (!Run.empty()) j["run"] = Run;
  if (!Dir.empty()) j["dir"] = Dir;
  return j;
}

base::Json Config::toJSON() const {
  base::Json apps = base::Json::array();
  for (const auto& a : Apps) {
    base::Json j = base::Json::object();
    j["name"] = a.Name;
    j["slug"] = a.Slug;
    j["port"] = a.Port;
    // Run and Dir stay out of this file; saveCommands writes them to their own file.
    if (a.Shareable) j["shareable"] = true;
    apps.push_back(std::move(j));
  }
  base::Json j = base::Json::object();
  j["apps"] = std::move(apps);
  if (!Owner.empty()) j["owner"] = Owner;
  if (!OwnerLabel.empty()) j["ownerLabel"] = OwnerLabel;
  return j;
}

base::Status Config::saveCommands(const std::string& path) const {
  std::map<std::string, AppCommand> members;  // sorted by slug; a later app replaces an earlier one
  for (const auto& a : Apps)
    if (!a.Run.empty()) members[a.Slug] = AppCommand{a.Run, a.Dir};
  // With no app running a command, the commands file is removed rather than written as an empty
  // object.
  if (members.empty()) return jsonfile::Remove(commandsPath(path));
  base::Json j = base::Json::object();
  for (const auto& [slug, c] : members) j[slug] = base::Json{{"run", c.run}, {"dir", c.dir}};
  return jsonfile::Save(commandsPath(path), j);
}

base::Status Config::Save(const std::string& path) const {
  // The commands file goes first; if writing it fails, the main file keeps its old content.
  if (auto s = saveCommands(path); !s) return s;
  return jsonfile::Save(path, toJSON());
}

std::optional<App> Config::Find(std::string_view slug) const {
  for (const auto& a : Apps)
    if (a.Slug == slug) return a;
  return std::nullopt;
}

void Config::Upsert(const App& app) {
  for (auto& a : Apps) {
    if (a.Slug == app.Slug) {
      a = app;
      return;
    }
  }
  Apps.push_back(app);
}

void Config::Remove(std::string_view slug) {
  for (auto it = Apps.begin(); it != Apps.end(); ++it) {
    if (it->Slug == slug) {
      Apps.erase(it);
      return;
    }
  }
}

base::Result<App> Config::Published(std::string_view slug) const {
  if (auto a = Find(slug)) return *a;
  std::string text = fmt::format("no published app has the slug {}", base::quote(slug));
  if (auto hint = publishedAs(slug); !hint.empty()) text += "; " + hint;
  return base::fail(std::move(text));
}

std::string Config::publishedAs(std::string_view text) const {
  // The text is slugified and compared with each other app's slugified name and with its slug.
  // Text with no letters or digits gives no hint.
  std::string s = Slugify(text);
  if (s.empty()) return "";
  for (const auto& a : Apps) {
    // An app whose slug is exactly the text is skipped, so an app is never offered as a hint for
    // itself.
    if (a.Slug == text) continue;
    if (Slugify(a.Name) == s || a.Slug == s) return fmt::format("{} is published as {}", base::quote(a.Name), a.Slug);
  }
  return "";
}

std::string Slugify(std::string_view name) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a byte that isn't UTF-8 counts as one character that isn't a letter
      n = 1;
      cp = -1;
    }
    p += n;
    left -= n;
    // Lower-casing before the ASCII test turns the Kelvin sign into k. Other letters outside a-z,
    // such as é, stay non-ASCII and act as separators.
    if (cp >= 0) cp = utf8proc_tolower(cp);
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The slug is cut to 63 characters, then a dash left at the cut goes too. For example, 62 x's
  // plus " y" slugifies to 62 x's plus "-y" (64 characters), is cut to 62 x's plus "-", and ends
  // as 62 x's.
  if (out.size() >= 64) {
    out.resize(63);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

base::Result<Config> loadConfigFile(const std::string& path, bool* exists) {
  if (exists) *exists = false;
  auto data = jsonfile::ReadFile(path);
  if (!data) {
    // A missing configuration file is an empty configuration, not an error; the commands file is
    // then not read at all.
    if (base::isNotExist(data.error())) return Config{};
    return base::fail(data.error());
  }
  if (exists) *exists = true;
  Config cfg;
  auto parsed = base::parseJSON(*data);
  if (!parsed) return base::fail(base::wrap(path, parsed.error()));
  if (auto s = decodeConfig(*parsed, cfg); !s) return base::fail(base::wrap(path, s.error()));

  std::map<std::string, AppCommand> commands;
  const std::string cpath = commandsPath(path);
  auto cdata = jsonfile::ReadFile(cpath);
  // A missing commands file just means no commands; any other read error fails the whole load.
  if (!cdata && !base::isNotExist(cdata.error())) return base::fail(cdata.error());
  if (cdata) {
    auto cparsed = base::parseJSON(*cdata);
    if (!cparsed) return base::fail(base::wrap(cpath, cparsed.error()));
    if (auto s = decodeCommands(*cparsed, commands); !s) return base::fail(base::wrap(cpath, s.error()));
  }
  for (auto& a : cfg.Apps) {
    if (auto it = commands.find(a.Slug); it != commands.end()) {
      a.Run = it->second.run;
      a.Dir = it->second.dir;
    }
    // Validation runs after the merge, so the Run and Dir rules see the values from the commands
    // file.
    if (auto s = a.Validate(); !s) return base::fail(base::wrap(path, s.error()));
  }
  return cfg;
}

base::Result<Config> LoadConfig(const std::string& path) { return loadConfigFile(path); }

base::Status lockConfig(const std::string& path, const std::function<base::Status()>& f) {
  // The folder is created first, so the lock file can be made even before any configuration
  // exists.
  if (auto s = jsonfile::MkdirPrivate(base::dirName(path)); !s) return s;
  const std::string lockPath = path + ".lock";
  // Its close releases the lock; the file stays.
  const base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::sysError("open", lockPath, errno));
  if (auto s = lockFile(fd.get(), true); !s) return s;
  return f();
}

base::Status UpdateConfig(const std::string& path, const std::function<base::Status(Config&)>& change) {
  return lockConfig(path, [&]() -> base::Status {
    // Loading inside the lock lets each change see every earlier save. A load or change failure
    // returns before Save, leaving both files as they were.
    auto cfg = loadConfigFile(path);
    if (!cfg) return base::fail(cfg.error());
    if (auto s = change(*cfg); !s) return s;
    return cfg->Save(path);
  });
}

bool fromTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::string defaultConfigPath() {
  // An empty XDG variable counts as unset. When HOME is empty too, the result is relative:
  // ".config/zantrobel/config.json".
  if (auto x = envOr("XDG_CONFIG_HOME"); !x.empty()) return base::joinPath({x, "zantrobel", "config.json"});
  return base::joinPath({envOr("HOME"), ".config", "zantrobel", "config.json"});
}

std::string defaultStateDir() {
  if (auto x = envOr("XDG_STATE_HOME"); !x.empty()) return base::joinPath({x, "zantrobel"});
  return base::joinPath({envOr("HOME"), ".local", "state", "zantrobel"});
}

std::string defaultLogPath() { return base::joinPath({defaultStateDir(), "zantrobel.log"}); }

std::string credentialsPath(const std::string& configPath) {
  return base::joinPath({base::dirName(configPath), "credentials.json"});
}

std::string commandsPath(const std::string& configPath) {
  std::string name = base::baseName(configPath);
  // Only a trailing ".json" is cut. "/c/work.json" gives "work.commands.json"; "/c/config.json"
  // and "/c/config" both give "commands.json"; "/c/.json" gives ".commands.json".
  if (name.size() >= 5 && name.ends_with(".json")) name.resize(name.size() - 5);
  name = name == "config" ? "commands.json" : name + ".commands.json";
  return base::joinPath({base::dirName(configPath), name});
}

}  // namespace connector
