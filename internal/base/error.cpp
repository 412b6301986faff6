/*
 * Builds error values and walks their chains. Copies of an Error share one node, so a wrapped
 * cause keeps the identity `is` compares, and `sysError` composes the system's text and attaches a
 * SysErrno that `hasErrno` finds through any wrapping.
 */
#include "internal/base/error.hpp"

#include <cctype>
#include <cstring>

namespace base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::wrapping(std::string text, const Error& cause) {
  Error e(std::move(text));
  // The cause is kept as a copy that shares its node, so `is` still matches it by identity.
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error::wrapping(std::move(text), cause);
}

bool is(const Error& err, const Error& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sameAs(sentinel)) return true;
  }
  return false;
}

std::string errnoText(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // Only the first letter is lowered, so "Permission denied" reads "permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error sysError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += errnoText(code);
  return Error::withPayload(std::move(text), SysErrno{code});
}

bool hasErrno(const Error& err, int code) {
  const SysErrno* e = as<SysErrno>(err);
  return e != nullptr && e->code == code;
}

}  // namespace base
