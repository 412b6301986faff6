#pragma once
// The link that carries an invite to the guest's phone: everything it needs to join the
// owner's tailnet and open the app. It holds the auth key's secret, so it is shown only to the
// owner who made the invite, never stored or logged.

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

// Draws text as a QR code (level L, 8-bit mode) with half blocks, two module rows a line, each
// cell with its own colours so that it reads whatever the terminal's; one call of write with
// the whole drawing. The encoder's error, and then nothing is written, or the write's.
base::Status writeQR(const std::function<base::Status(std::string_view)>& write, std::string_view text);

}  // namespace connector
