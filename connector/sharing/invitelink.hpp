#pragma once
// The link that carries an invite to the guest's phone: everything it needs to join the
// owner's tailnet and open the app. It holds the auth key's secret, so it is shown only to the
// owner who made the invite, never stored or logged.

#include <qrencode.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace connector {

// The product's web page that opens a link on a phone without the app.
inline constexpr std::string_view webJoinPage = "https://zantrobel.com/join";

struct InviteLink {
  std::string Control;  // "control": the control server the phone logs in to
  std::string Key;      // "key": the invite's auth-key secret
  std::string Owner;    // "owner": the configuration's owner label; may be empty
  std::string App;      // "app": the slug
  std::string Invite;   // "invite": the invite's ID
  std::string Host;     // "host": the app node's tailnet DNS name
  std::string Name;     // "name": the app's name
  std::string To;       // "to": the name the invite is for

  // The nine keys in byte order, each always present, values form-encoded, with "v=1".
  std::string query() const;
  // The web link: the web join page, "#" and the query, so the secret never reaches its server.
  std::string String() const;
  // "zantrobel://join?" and the query.
  std::string AppLink() const;
};

// The control server a link names: the development one given to run, else the default.
std::string linkControl(std::string_view devControlURL);

// libqrencode's functions, from the library loaded at the first drawing: only `share` draws,
// and every other start of the executable then loads nothing but the C library.
struct libQrencode {
  decltype(&::QRcode_encodeData) encodeData;
  decltype(&::QRcode_free) free;
};

// The Debian package that holds libqrencode.so.4, for what a person is told to install.
inline constexpr std::string_view qrencodePackage = "libqrencode4";

// The library, loaded once for the process (thread-safe); or why it can't be, the same error
// on every later call.
base::Result<const libQrencode*> qrencode();

// Loads the library of that name: what qrencode() does once with "libqrencode.so.4". Its errors
// name the library and its package: "drawing a QR code needs libqrencode (Debian package
// libqrencode4), which can't be loaded: <the loader's reason>", or the function it lacks.
base::Result<libQrencode> loadQrencode(const char* soname);

// Where writeQR gets the library: qrencode, or a test's stand-in for a machine without it.
using qrencodeSource = std::function<base::Result<const libQrencode*>()>;

// Draws text as a QR code (level L, 8-bit mode) with half blocks, two module rows a line, each
// cell with its own colours so that it reads whatever the terminal's; one call of write with
// the whole drawing. The library's or the encoder's error, and then nothing is written, or the
// write's.
base::Status writeQR(const std::function<base::Status(std::string_view)>& write, std::string_view text,
                     const qrencodeSource& source = qrencode);

}  // namespace connector
