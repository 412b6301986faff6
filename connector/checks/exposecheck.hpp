#pragma once
// What a published app must not hand to whoever it is shared with: the files of its own folder
// (source, secrets, data), its answers to other websites (CORS), and a framework's debug pages.
// Each check gives one finding, and one that couldn't judge the app (a probe without an answer,
// or only refusals) says so instead of passing it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/checks/probe.hpp"
#include "connector/core/check.hpp"
#include "connector/core/config.hpp"

namespace re2 {
class RE2;
}

namespace connector {

// At most this many of the app's own files are asked for, besides the any-path probe.
inline constexpr size_t maxServedProbes = 40;
// At most this many folder prefixes are taken from the page's asset links.
inline constexpr size_t maxAssetPrefixes = 3;
// How many bytes of each own file are read and compared.
inline constexpr size_t ownHead = 16;

// The origin the CORS probes claim to come from: a reserved example domain no app is served at.
inline constexpr std::string_view foreignOrigin = "https://zantrobel-cors-check.example";

// A line that assigns a variable, as in a dotenv file.
const re2::RE2& envLine();
// A src or href attribute's value (group 1).
const re2::RE2& assetRef();

// A file of the app's folder that must not be served: its path below the folder ("data/app.db")
// and its first bytes, at most ownHead.
struct ownFile {
  std::string rel;
  std::string head;
  // Whether body is this file: it begins with the head, or equals it for a shorter file.
  bool serves(std::string_view body) const;
};

// The files of an app's folder that must not be served, most telling first: databases and
// ".env" files (also databases one folder down), then the other files, then the other hidden
// ones. None for "", "/", the home folder itself and anything under ~/Library. Links, pipes,
// sockets and devices are skipped, and so are the public pages, styles, scripts and images.
std::vector<ownFile> ownFiles(const std::string& dir);

// Up to the first n bytes of a regular file; none when it can't be opened or isn't one. It is
// opened without following a link and without waiting on a pipe, so a link or FIFO put in a
// file's place after the folder was read is never followed or waited on.
std::optional<std::string> fileHead(const std::string& path, size_t n);

// Whether a file name is a database's ("app.db", "data.sqlite3-wal").
bool isDatabase(std::string_view name);

// The URL path prefixes under which the app may serve files: "/", then the distinct folders of
// the page's same-origin asset links (at most three) and the usual mount folders, sorted.
std::vector<std::string> servedPrefixes(const std::optional<std::string>& page, const std::optional<std::string>& body);

// Whether GET of path answers 200 with a body that isn't HTML and that looksLike accepts.
bool servesFile(series& s, std::string_view path, const std::function<bool(std::string_view)>& looksLike);

// Whether an answer is a web page: by its Content-Type, or by what the body sniffs as when the
// header is empty.
bool isHTML(const probeAnswer& answer, std::string_view body);

// Whether a body is a package.json: a JSON object with "name", "dependencies" or "scripts".
bool isPackage(std::string_view body);

// "served-files": whether the app serves files of its own folder. host is the tailnet name to
// present (or empty); page and body are the home page from fetchHome, none when it wasn't read.
Check servedFilesCheck(std::string_view host, const std::optional<std::string>& page,
                       const std::optional<std::string>& body, const App& app, const probeClient& client = appClient());

// "cors": whether the app lets another website read its answers. Its probes carry no host.
Check corsCheck(const App& app, const probeClient& client = appClient());

// "debug-mode": whether the app shows a framework's debug pages.
Check debugCheck(std::string_view host, const App& app, const probeClient& client = appClient());

}  // namespace connector
