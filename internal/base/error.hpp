#pragma once
// Errors are values: a lower-case sentence, an optional wrapped cause and an optional typed
// payload. Sentinels are compared by identity through the whole chain (`is`), payloads are found
// by type (`as`), as with Go's errors.Is and errors.As.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // A new error with this text; every call makes a distinct identity.
  explicit Error(std::string text);

  // A new error with a typed payload that `as<T>` finds.
  template <class T>
  static Error withPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }
  template <class T>
  static Error withPayload(std::string text, T payload, const Error& cause) {
    Error e = wrapping(std::move(text), cause);
    e.node_->payload = std::move(payload);
    return e;
  }

  // An error whose text is `text` (usually ending in the cause's text) and which still counts as
  // `cause` for `is` and `as`.
  static Error wrapping(std::string text, const Error& cause);

  const std::string& message() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  const std::any& payload() const { return node_->payload; }

  // Identity, not text: two errors with the same sentence are still different errors.
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

// "context: cause", counting as cause.
Error wrap(std::string_view context, const Error& cause);

// Whether err, or any error it wraps, is the sentinel.
bool is(const Error& err, const Error& sentinel);

// The first payload of type T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* p = std::any_cast<T>(&e->payload())) return p;
  }
  return nullptr;
}

// A T, or the error that kept it from being made; Status is a Result with no value. Both are
// std::expected underneath and read as one (has_value, *r, error()), but they can't be dropped:
// a call whose Result goes unused fails the build (-Werror=unused-result). A drop that is meant
// is cast to void, with a comment that says why nothing is lost.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using base_type = std::expected<T, Error>;

 public:
  using base_type::base_type;
  Result() = default;
  Result(const base_type& e) : base_type(e) {}
  Result(base_type&& e) : base_type(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// An operating-system failure: the payload of errors made by `sysError`.
struct SysErrno {
  int code;
};

// "op path: reason" in the system's words, lower-case, carrying the errno.
Error sysError(std::string_view op, std::string_view path, int code);
// The reason alone, lower-case ("no such file or directory").
std::string errnoText(int code);
// Whether err carries an errno equal to code (for instance ENOENT for a missing file).
bool hasErrno(const Error& err, int code);
inline bool isNotExist(const Error& err);

}  // namespace base

#include <cerrno>
inline bool base::isNotExist(const Error& err) { return hasErrno(err, ENOENT); }
