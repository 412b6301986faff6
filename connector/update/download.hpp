#pragma once
// The network and file side of the self-update: the one client of the release server, the
// fetch of the index and its signature, the archive's download with its size cap and digest,
// and the extraction of the new executable into the bin folder, where the swap finds it.
// Callers hold the updater's lock, so at most one transfer runs at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "connector/update/release.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/outbound.hpp"

namespace connector {

// The release download base address this build was given, without a trailing "/" (set by the
// build, see release_settings.cpp.in).
std::string_view releaseBase();

inline constexpr std::string_view archiveName = "zantrobel-connector-linux-amd64.tar.gz";
inline constexpr std::int64_t maxArchiveBytes = 134217728;  // 128 MiB
// The size cap of a download and of each file it unpacks: maxArchiveBytes in every build but the
// sanitized update-test releases, which are bigger than any release (set by the build, see
// release_settings.cpp.in).
std::int64_t releaseSizeCap();
inline constexpr auto indexFetchTimeout = std::chrono::seconds(60);
inline constexpr auto downloadTimeout = std::chrono::minutes(30);

// The client of every request to the release server: the environment's proxies (Basic
// credentials from a proxy address), CONNECT answered with anything but 200 refused, redirects
// returned as answers, no time limit but the caller's Context.
const httpx::OutboundClient& updateClient();

// The payload of an error for a proxy that answered CONNECT with this status; its text is
// "the proxy refused the connection: %d %s" with the status's reason phrase.
struct proxyRefused {
  int code = 0;
};
base::Error proxyRefusedError(int code);

struct indexFiles {
  std::string index, sig;
};
// base + "/latest.json" and base + "/latest.json.sig" with fetchSmall, both within one minute.
base::Result<indexFiles> fetchIndex(const base::Context& ctx, std::string_view base);

// The whole body of a GET, at most 4096 bytes: a longer one is address + " is over 4 KB".
base::Result<std::string> fetchSmall(const base::Context& ctx, const std::string& address);

// A GET through updateClient whose body is kept up to maxBody bytes, or, with a sink, handed
// to it chunk by chunk (a false return stops reading). A status but 200 is "%s: %d %s"
// (address, code, reason phrase), a transport or body error netError's wording, a malformed
// address the request builder's error as it is.
base::Result<httpx::OutboundResponse> get(const base::Context& ctx, const std::string& address, size_t maxBody,
                                          std::function<bool(std::string_view chunk)> sink = {});

// Logs "updates: fetching %s: %q" with the error's whole text and gives address + ": " + the
// reason: a refused CONNECT, "it timed out", "a name didn't resolve", "the server's
// certificate didn't verify", else "the connection failed".
base::Error netError(std::string_view address, const base::Error& err);

// Downloads the archive of the index's latest into "zantrobel.download" (0600) in bin while
// taking its SHA-256, within downloadTimeout; gives the file's path. Errors: "the index lists no
// " + archive name, archive name + " is over the size cap", archive name + " doesn't match the
// index" (lowercase hex only). The file is gone after any failure.
base::Result<std::string> downloadArchive(const base::Context& ctx, std::string_view base, const std::string& bin,
                                          const updateIndex& index);

// "zantrobel.next" (0755) in bin holding the archive's entry "zantrobel-connector-" + version
// + "/zantrobel"; gives its path.
base::Result<std::string> extractBinary(const std::string& archive, const std::string& bin, std::string_view version);

// Copies the regular-file entry of that exact name from a gzip-compressed tar archive into a
// new file at out, flushed to disk. Errors: "the archive has no " + name, "the archive's " + name
// + " isn't a regular file", "the archive's " + name + " is over the size cap", and those of the
// file system and the gzip and tar readers as they are. out is gone after any failure.
base::Status extractEntry(const std::string& archive, std::string_view name, const std::string& out);

// Removes path (its absence is fine), then creates it exclusively for writing with these
// permissions (less the umask); gives the open descriptor, close-on-exec.
base::Result<int> createNew(const std::string& path, unsigned permissions);

}  // namespace connector
