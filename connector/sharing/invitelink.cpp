/*
 * Builds the invite link's query and its two forms, and draws text as a QR code in the terminal.
 * libqrencode is opened with dlopen on the first drawing and kept for the process, so nothing
 * links it at start. writeQR gets the library through a source function, asks it to encode the
 * text, and renders the modules two rows per line with ANSI colours.
 */
#include "connector/sharing/invitelink.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/tailnet/node.hpp"

namespace connector {

base::Result<libQrencode> loadQrencode(const char* soname) {
  // Never closed: the functions stay in use until the process ends.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror's text is preferred; without one, the message names the library instead.
    const char* why = ::dlerror();
    return base::fail(fmt::format("drawing a QR code needs libqrencode (Debian package {}), which can't be loaded: {}",
                                  qrencodePackage, why != nullptr ? why : soname));
  }
  libQrencode q{reinterpret_cast<decltype(&::QRcode_encodeData)>(::dlsym(h, "QRcode_encodeData")),
                reinterpret_cast<decltype(&::QRcode_free)>(::dlsym(h, "QRcode_free"))};
  // Either symbol missing makes the library unusable; the handle stays open.
  if (q.encodeData == nullptr || q.free == nullptr)
    return base::fail(fmt::format("drawing a QR code needs libqrencode (Debian package {}); {} has no QR encoder",
                                  qrencodePackage, soname));
  return q;
}

base::Result<const libQrencode*> qrencode() {
  // A function-local static is initialised once even under concurrent calls, so a load failure is
  // kept and returned on every later call.
  static const base::Result<libQrencode> loaded = loadQrencode("libqrencode.so.4");  // thread-safe, once
  if (!loaded) return base::fail(loaded.error());
  return &*loaded;
}

// The keys are fixed and always present, even with empty values ("owner=&"), and "v=1" always
// comes last.
std::string InviteLink::query() const {
  // In ascending byte order of the keys.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"app", &App}, {"control", &Control}, {"host", &Host},   {"invite", &Invite},
      {"key", &Key}, {"name", &Name},       {"owner", &Owner}, {"to", &To},
  };
  std::string out;
  for (const auto& [key, value] : fields) out += fmt::format("{}={}&", key, base::queryEscape(*value));
  return out + "v=1";
}

// The query goes after "#", a fragment that browsers don't send to the server.
std::string InviteLink::String() const { return std::string(webJoinPage) + "#" + query(); }

std::string InviteLink::AppLink() const { return "zantrobel://join?" + query(); }

std::string linkControl(std::string_view devControlURL) {
  return std::string(devControlURL.empty() ? tailnet::defaultControlURL : devControlURL);
}

base::Status writeQR(const std::function<base::Status(std::string_view)>& write, std::string_view text,
                     const qrencodeSource& source) {
  auto lib = source();
  if (!lib) return base::fail(lib.error());
  // Clearing errno lets a null result be told apart: ERANGE means too long, zero falls back to
  // EINVAL.
  errno = 0;
  // Version 0: the encoder picks the smallest that holds the text; the data goes in 8-bit mode.
  std::unique_ptr<QRcode, decltype(&::QRcode_free)> qr(
      (*lib)->encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                         QR_ECLEVEL_L),
      (*lib)->free);
  if (!qr) {
    const int e = errno;
    if (e == ERANGE) return base::fail("the text is too long for a QR code");
    return base::fail(fmt::format("couldn't make the QR code: {}", base::errnoText(e != 0 ? e : EINVAL)));
  }
  const int n = qr->width;
  // The low bit of each module byte means dark. Positions outside the grid count as light, which
  // leaves a two-module quiet border.
  auto dark = [&](int c, int r) { return c >= 0 && r >= 0 && c < n && r < n && (qr->data[r * n + c] & 1) != 0; };
  std::string out;
  // Each line draws rows r and r+1 with an upper half block: the foreground is the top module
  // (black or bright white), the background the bottom one. For width 21, r runs from -2 to 22 in
  // 13 lines and each line has 25 cells.
  for (int r = -2; r < n + 2; r += 2) {
    out += "  ";
    for (int c = -2; c <= n + 1; ++c)
      out += fmt::format("\x1b[{};{}m\u2580", dark(c, r) ? "30" : "97", dark(c, r + 1) ? "40" : "107");
    out += "\x1b[0m\n";
  }
  return write(out);
}

}  // namespace connector
