/*
 * Implements the `new` command. It parses the name and flags, rejects names split by flags or
 * without slug characters, refuses a Node.js older than 22.13, and picks a port: either the one
 * given or a free one chosen by hashing the slug. writeStarter then writes the embedded starter
 * files under <parent>/<slug>, filling the {{...}} placeholders with the name in each file type's
 * form, the slug, the port, an accent pair and a publish command. It also draws two icons in the
 * accent colour, which encodePNG turns into PNGs through libspng. Finally it prints how to try the
 * app locally and how to publish it, with PATH hints.
 */
#include "connector/checks/cmd_new.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "connector/core/cmdline.hpp"
#include "connector/core/config.hpp"
#include "connector/core/libspng.hpp"
#include "connector/core/spawn.hpp"
#include "connector/serving/runcheck.hpp"
#include "internal/base/embed.hpp"
#include "internal/base/fdio.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/httpx/conn.hpp"

// Generated from starter/ at build time; paths begin "starter/".
std::span<const base::EmbeddedFile> starterFiles();

namespace connector {

namespace {

constexpr std::string_view usageNew = "usage: zantrobel new \"<App Name>\" [--dir <parent>] [--port <n>]";

// The oldest Node.js the starter runs on (its server uses APIs of 22.13).
constexpr int nodeMajor = 22, nodeMinor = 13;

// starterAccent picks a pair by fnv1a(slug) % 8, so each slug always gets the same pair.
constexpr std::array<accentPair, 8> starterAccents = {{
    {"#0b7a75", "#5fd1c6"},
    {"#1f63c6", "#7ab4ff"},
    {"#4f46c8", "#a9a4ff"},
    {"#8034a8", "#d29cf5"},
    {"#b8306a", "#ff8fbd"},
    {"#b5471a", "#ff9f6e"},
    {"#2e7d32", "#7fd88a"},
    {"#3f5b75", "#9fc1df"},
}};

// An icon's file name in public/ and its side length in pixels.
struct starterIconFile {
  std::string_view name;
  int size;
};
constexpr std::array<starterIconFile, 2> starterIcons = {{{"icon-512.png", 512}, {"apple-touch-icon.png", 180}}};

// Reads one decimal number at the front of s.
bool readNumber(std::string_view& s, int& out) {
  size_t i = 0;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1'000'000) v = v * 10 + (s[i++] - '0');
  if (i == 0) return false;
  out = static_cast<int>(v);
  s.remove_prefix(i);
  return true;
}

// Escapes the five characters that matter in both HTML text and quoted attributes, so a name can
// go into either kind of spot in the .html templates.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The extension of a file name: from its last "." on; none without one.
std::string_view extensionOf(std::string_view path) {
  // With no '/' in the path, rfind gives npos and +1 wraps to 0, so the whole path is the name.
  // Example: "a/b.tar.gz" gives ".gz", and ".env" counts as all extension.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string absolutePath(const std::string& path) {
  if (path.starts_with("/")) return base::cleanPath(path);
  char buf[4096];
  // If the working folder can't be read, the relative path is returned cleaned but still relative.
  if (::getcwd(buf, sizeof buf) == nullptr) return base::cleanPath(path);
  return base::joinPath({buf, path});
}

// Creates a folder (mode 0755 whatever the umask) unless it is there already.
base::Status makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly; a folder that was already
    // there keeps its mode.
    if (::chmod(path.c_str(), 0755) != 0) return base::fail(base::sysError("chmod", path, errno));
    return {};
  }
  // EEXIST on something that isn't a folder is still an error.
  if (errno == EEXIST && isDir(path)) return {};
  return base::fail(base::sysError("mkdir", path, errno));
}

// The folder and every missing parent, parents first.
base::Status makeFolders(const std::string& path) {
  if (isDir(path)) return {};
  const std::string parent = base::dirName(path);
  // The recursion stops at the first existing ancestor, or when dirName returns the path
  // unchanged.
  if (parent != path) {
    if (auto s = makeFolders(parent); !s) return s;
  }
  return makeFolder(path);
}

// Writes a file whole, mode 0644 whatever the umask, replacing one of that name.
base::Status writeFile(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::fail(base::sysError("open", path, errno));
  base::Status s = base::writeAll(fd.get(), data, path);
  // fchmod is needed for the same umask reason; a file being replaced also gets its mode reset.
  if (s && ::fchmod(fd.get(), 0644) != 0) s = base::fail(base::sysError("chmod", path, errno));
  // A close error is reported only when nothing failed before it, so the first failure is the one
  // returned.
  if (int e = fd.close(); e != 0 && s) s = base::fail(base::sysError("close", path, e));
  return s;
}

// An empty folder, or none at all, may be written into.
base::Status checkEmpty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder counts as empty; writeStarter creates it later.
    if (errno == ENOENT) return {};
    return base::fail(base::sysError("open", dir, errno));
  }
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty)
    return base::fail(
        fmt::format("{} already exists and isn't empty: choose another name, or another folder with --dir", dir));
  return {};
}

}  // namespace

std::string nodeTooOld(std::string_view versionOutput) {
  const std::string_view version = base::trimSpace(versionOutput);
  std::string_view rest = version;
  if (rest.starts_with("v")) rest.remove_prefix(1);
  // bare keeps the full version without the "v", patch included, for the error message. Example:
  // "v22.12.0\n" gives major 22 and minor 12, which is too old, so "22.12.0" is returned, while
  // "v23.0.1" returns "".
  const std::string_view bare = rest;
  int major = 0, minor = 0;
  if (!readNumber(rest, major) || !rest.starts_with(".")) return "";
  rest.remove_prefix(1);
  if (!readNumber(rest, minor)) return "";
  if (major < nodeMajor || (major == nodeMajor && minor < nodeMinor)) return std::string(bare);
  return "";
}

std::string oldNode() {
  spawnOptions opts;
  opts.argv = {"node", "--version"};
  // The run is capped at ten seconds; a killed or failing run is not judged.
  auto run = runProgram(base::Context::background(), opts, std::chrono::seconds(10));
  // A node that can't be started, fails or hangs can't be judged: the starter's own start says more.
  if (!run || run->killed || !run->ok()) return "";
  return nodeTooOld(run->out);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t fnv1a(std::string_view bytes) {
  // These are the standard 32-bit FNV-1a offset basis and prime; bytes are taken as unsigned so
  // high bytes hash the same on every platform.
  uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

bool portFree(int port) {
  // Any failed dial counts as free, refusal and timeout alike.
  auto conn = httpx::dialTCP(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(500));
  return !conn.has_value();  // a connection made closes as it goes out of scope
}

int starterPort(std::string_view slug, const std::set<int>& taken, const std::function<bool(int)>& free) {
  // a is the slug's fixed start within the range. Example: with a = 9999, the ports tried are
  // 29999, then 20000, 20001, and so on. Taken ports are skipped before any probe is made.
  const int a = static_cast<int>(fnv1a(slug) % starterPortCount);
  for (int i = 0; i < starterPortCount; ++i) {
    const int port = starterPortFirst + (a + i) % starterPortCount;
    if (!taken.contains(port) && free(port)) return port;
  }
  // When every port is taken or busy, the slug's own start port is returned anyway.
  return starterPortFirst + a;
}

accentPair starterAccent(std::string_view slug) { return starterAccents[fnv1a(slug) % starterAccents.size()]; }

bool nameForm(std::string_view extension, std::string_view name, std::string& out) {
  if (extension == ".html") {
    out = htmlEscape(name);
  } else if (extension == ".md") {
    out = std::string(name);
  } else if (extension == ".json" || extension == ".webmanifest") {
    // Encoding the name as a JSON string and stripping the outer quotes leaves it escaped for a
    // spot already in quotes. Example: a name of Tom "T" becomes Tom \"T\".
    const std::string quoted = base::encodeCompact(base::Json(std::string(name)));
    out = quoted.substr(1, quoted.size() - 2);
  } else {
    return false;
  }
  return true;
}

std::string fillPlaceholders(std::string_view text, const std::vector<placeholder>& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Scanning jumps from one "{{" to the next, and the keys are tried in order, so the first key
    // that matches at that spot wins.
    const auto open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(text, i, open - i);
    const placeholder* hit = nullptr;
    for (const auto& p : values) {
      if (text.substr(open).starts_with(p.key)) {
        hit = &p;
        break;
      }
    }
    if (hit != nullptr) {
      out += hit->value;
      // Scanning resumes after the key in the source text, so an inserted value is never searched
      // for placeholders.
      i = open + hit->key.size();
    } else {
      // An unknown "{{" is copied one character at a time, so "{{{slug}}" yields "{" followed by
      // the slug's value.
      out += text[open];
      i = open + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string publishCommand(std::string_view command, std::string_view name, std::string_view, int port,
                           std::string_view flags) {
  // The slug parameter is unnamed and not used; the name is shell-quoted, and flags come right
  // after "publish".
  return fmt::format("{} publish{} --port {} --name {} --run 'npm start'", command, flags, port, shellQuote(name));
}

image starterIcon(int size, std::string_view accent) {
  // Reads two hex digits at the given offset; offsets 1, 3 and 5 skip the '#'. A channel past the
  // end of a short accent is 0.
  auto hex = [&](size_t at) {
    return accent.size() >= at + 2
               ? static_cast<int>(std::strtol(std::string(accent.substr(at, 2)).c_str(), nullptr, 16))
               : 0;
  };
  const std::array<int, 3> bg = {hex(1), hex(3), hex(5)};
  // The vertical centres of the three rows, as fractions of the side.
  constexpr std::array<double, 3> rows = {0.33, 0.5, 0.67};

  image img;
  img.width = img.height = size;
  img.rgba.resize(static_cast<size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int hits = 0;
      // Each pixel is sampled at 16 points, at the centres of a 4 x 4 grid of quarter-pixel cells,
      // in coordinates scaled to 0..1.
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double x = (px + (sx + 0.5) * 0.25) / size;
          const double y = (py + (sy + 0.5) * 0.25) / size;
          for (size_t r = 0; r < rows.size(); ++r) {
            const double dy = y - rows[r];
            // The mark: a filled dot on the first row, rings on the others.
            // Distances are compared squared.
            const double d2 = (x - 0.315) * (x - 0.315) + dy * dy;
            // Row 0 is a filled disc of radius 0.056; the other rows keep only the ring between
            // radii 0.034 and 0.056.
            const bool mark = d2 <= 0.056 * 0.056 && (r == 0 || d2 >= 0.034 * 0.034);
            // The bar: a segment with round ends, so its distance is to the nearest point on it.
            const double dx = x < 0.43 ? 0.43 - x : (x > 0.73 ? x - 0.73 : 0.0);
            const bool bar = dx * dx + dy * dy <= 0.03 * 0.03;
            if (mark || bar) {
              ++hits;
              // A sample counts once even if it falls inside shapes on two rows.
              break;
            }
          }
        }
      }
      uint8_t* p = &img.rgba[(static_cast<size_t>(py) * size + px) * 4];
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>(bg[c] + (255.0 - bg[c]) * hits / 16.0 + 0.5);  // rounded: never negative
      p[3] = 255;
    }
  }
  return img;
}

base::Result<std::string> encodePNG(const image& img, const spngSource& png) {
  // png() supplies the library's entry points, or the error that stops the encode.
  auto lib = png();
  if (!lib) return base::fail(lib.error());
  const libSpng& l = **lib;
  // The context is freed through ctx_free on every return path.
  std::unique_ptr<spng_ctx, decltype(l.ctx_free)> ctx(l.ctx_new(SPNG_CTX_ENCODER), l.ctx_free);
  if (!ctx) return base::fail("couldn't start the PNG encoder");
  auto failed = [&l](int err) { return base::fail(fmt::format("couldn't encode the icon: {}", l.strerror(err))); };
  if (int err = l.set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return failed(err);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.width);
  ihdr.height = static_cast<uint32_t>(img.height);
  ihdr.bit_depth = 8;
  // 8-bit truecolor with alpha matches the image's 4 bytes a pixel.
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int err = l.set_ihdr(ctx.get(), &ihdr)) return failed(err);
  if (int err = l.encode_image(ctx.get(), img.rgba.data(), img.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return failed(err);
  size_t len = 0;
  int err = 0;
  void* buf = l.get_png_buffer(ctx.get(), &len, &err);
  if (buf == nullptr) return failed(err);
  std::string out(static_cast<const char*>(buf), len);
  // The finished buffer belongs to the caller: it is copied into the string and then released with
  // std::free.
  std::free(buf);
  return out;
}

base::Status writeStarter(const std::string& dir, const std::string& name, const std::string& slug, int port,
                          const spngSource& png) {
  // Missed until the icons, a missing libspng would leave a folder without them.
  if (auto lib = png(); !lib)
    return base::fail(fmt::format("{}; install it with `sudo apt install {}`", lib.error().message(), spngPackage));
  // Checked before any folder is made, so a folder with other content is never touched.
  if (auto s = checkEmpty(dir); !s) return s;

  const accentPair accent = starterAccent(slug);
  // These values apply to every file. {{name}} is added per file, because its form depends on the
  // extension.
  std::vector<placeholder> common = {
      {"{{slug}}", slug},
      {"{{port}}", std::to_string(port)},
      {"{{accent}}", std::string(accent.accent)},
      {"{{accentDark}}", std::string(accent.accentDark)},
      {"{{publish}}", publishCommand("zantrobel", name, slug, port, "")},
  };

  std::vector<base::EmbeddedFile> files(starterFiles().begin(), starterFiles().end());
  // Sorting by path gives a fixed order, so the set of files already written when a write fails is
  // predictable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  if (auto s = makeFolders(dir); !s) return s;
  for (const auto& f : files) {
    std::string_view rel = f.path;
    // Embedded files outside "starter/" are ignored, and the prefix is removed to get the path
    // under dir.
    if (!rel.starts_with("starter/")) continue;
    rel.remove_prefix(std::string_view("starter/").size());
    const std::string target = base::joinPath({dir, rel});
    if (auto s = makeFolders(base::dirName(target)); !s) return s;
    std::vector<placeholder> values;
    std::string form;
    // In files of other extensions, {{name}} is left as it is, but the common placeholders are
    // still filled.
    if (nameForm(extensionOf(rel), name, form)) values.push_back({"{{name}}", form});
    values.insert(values.end(), common.begin(), common.end());
    if (auto s = writeFile(target, fillPlaceholders(f.data, values)); !s) return s;
  }

  const std::string publicDir = base::joinPath({dir, "public"});
  if (auto s = makeFolders(publicDir); !s) return s;
  for (const auto& icon : starterIcons) {
    // Both icons use the light accent.
    auto data = encodePNG(starterIcon(icon.size, accent.accent), png);
    if (!data) return base::fail(data.error());
    if (auto s = writeFile(base::joinPath({publicDir, icon.name}), *data); !s) return s;
  }
  return {};
}

base::Status cmdNew(const Args& args) {
  auto flags = newFlags("new");
  std::string* dir = flags.fs->addString("dir", ".", "folder to create the app's folder in");
  int64_t* portFlag = flags.fs->addInt(
      "port", 0, "port the app listens on (default: a free one from 20000 to 29999, chosen by the name)");
  auto pos = parseInterspersed(*flags.fs, args);
  if (!pos) return base::fail(pos.error());
  if (pos->words.empty()) return base::fail(std::string(usageNew));

  // A name whose first word follows a separate flag value was most likely meant as part of it
  // (--dir ~/My Apps Shopping): say so rather than guess where the value ends.
  const size_t first = pos->indexes.front();
  // When the first positional word comes straight after a flag and its separate value, the name is
  // rejected if it has several words, or if it is one word without a space while the value isn't
  // an existing folder. Example: --dir ~/My Apps Shopping has words "Apps" and "Shopping", so it
  // is rejected.
  if (afterValue(*flags.fs, args, first)) {
    const std::string& flag = args[first - 2];
    const std::string& value = args[first - 1];
    const std::string& word = pos->words.front();
    if (pos->words.size() > 1 || (word.find(' ') == std::string::npos && !isDir(expandHome(value))))
      return base::fail(fmt::format(
          "unexpected argument {} after {} \"{}\": give the name first: zantrobel new \"<App Name>\" --dir <parent>, "
          "and put a value with spaces in quotes, such as {} \"{} {}\"",
          base::quote(word), flag, value, flag, value, word));
  }
  // The name's words must be adjacent in args; a gap means a flag sits between them, which is
  // reported as a stray argument.
  for (size_t k = 1; k < pos->indexes.size(); ++k) {
    if (pos->indexes[k] != pos->indexes[k - 1] + 1) return base::fail(strayArgument(*flags.fs, args, pos->indexes[k]));
  }

  std::string joined;
  // The words are joined with single spaces, and the result is trimmed before the checks.
  for (const auto& w : pos->words) joined += (joined.empty() ? "" : " ") + w;
  const std::string name(base::trimSpace(joined));
  if (base::hasControl(name)) return base::fail("the app name can't contain control characters");
  const std::string slug = Slugify(name);
  if (slug.empty())
    return base::fail(fmt::format("{} has no letters a to z or digits to make its hostname from; name it with some",
                                  base::quote(name)));

  if (const std::string old = oldNode(); !old.empty())
    return base::fail(fmt::format("Node {} is too old: the starter needs Node 22.13 or later, from {} (a "
                                  "distribution's own package may be older)",
                                  old, nodeDownloadSite));

  std::set<int> taken;
  // A configuration that can't be loaded leaves no ports taken.
  if (auto cfg = loadConfigFile(*flags.config)) {
    for (const auto& app : cfg->Apps) taken.insert(static_cast<int>(app.Port));
  }

  int port = 0;
  std::string chosen;
  if (*portFlag != 0) {
    if (*portFlag >= 1 && *portFlag <= 65535) {
      port = static_cast<int>(*portFlag);
      // A given port that is busy only earns a note; the app is still created on it.
      if (taken.contains(port) || !portFree(port))
        std::fputs(
            fmt::format("Note: port {} is in use already, by a published app or something on this computer.\n", port)
                .c_str(),
            stdout);
    }
  } else {
    port = starterPort(slug, taken);
    chosen = " (chosen by its name; --port picks another)";
  }
  App app;
  app.Name = name;
  app.Slug = slug;
  // An out-of-range --port leaves port at 0, but app.Port takes the flag as given, so Validate
  // judges the value the person typed.
  app.Port = *portFlag != 0 ? *portFlag : port;
  if (auto s = app.Validate(); !s) return s;

  // The app folder is always the slug inside the absolute parent, which defaults to the working
  // folder.
  const std::string folder = base::joinPath({absolutePath(expandHome(*dir)), slug});
  if (auto s = writeStarter(folder, name, slug, port); !s) return s;

  const std::string command = zantrobelCommand();
  // The same path flags are repeated in the printed publish and check commands.
  const std::string pf = pathFlags(flags.values());
  std::string out = fmt::format("Created {} in {}, on port {}{}.\n\n", name, folder, port, chosen);
  out += fmt::format(
      "Try it on this computer (a person in a terminal; a coding agent publishes it below instead):\n  cd {}\n  {} "
      "start\nthen open http://127.0.0.1:{}/ (Ctrl-C stops it).\n\n",
      shellQuote(folder), "npm", port);
  out += fmt::format(
      "Put it on your phone. If you started it above, stop it first (Ctrl-C), since the connector runs its own copy on "
      "the same port and keeps it running:\n  {} --dir {}\n  {} check{} {}\n\n",
      publishCommand(command, name, slug, port, pf), shellQuote(folder), command, pf, slug);
  const char* path = std::getenv("PATH");
  // An unset PATH is searched as empty, so the missing-Node hint is printed.
  if (lookPath("node", path == nullptr ? "" : path).empty())
    out += fmt::format("Node isn't on your PATH: the app needs Node 22.13 or later, from {} or your package manager.\n",
                       nodeDownloadSite);
  out += "The guide to building apps for Zantrobel: zantrobel guide\n";
  std::fputs(out.c_str(), stdout);
  // Flushed so the instructions appear even if the process ends abruptly afterwards.
  std::fflush(stdout);
  return {};
}

}  // namespace connector
