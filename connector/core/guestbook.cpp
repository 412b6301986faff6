/*
 * Gives two implementations of guestBook. One forwards each call to the free guestFor and
 * noteOpened over a sharing record it keeps alive. The other knows nobody and ignores notes. The
 * two factory functions hand them out as shared pointers to the interface.
 */
#include "connector/core/guestbook.hpp"

#include <utility>

namespace connector {

namespace {

class recordBook final : public guestBook {
 public:
  explicit recordBook(std::shared_ptr<sharing> sh) : sh_(std::move(sh)) {}

  std::optional<Guest> guestFor(const std::string& deviceID, const std::string& slug) override {
    return connector::guestFor(*sh_, deviceID, slug);
  }
  void noteOpened(const std::string& deviceID, const std::string& slug, base::Time t) override {
    connector::noteOpened(*sh_, deviceID, slug, t);
  }

 private:
  // The shared pointer keeps the sharing record alive as long as the book is, whoever else lets go
  // of it.
  const std::shared_ptr<sharing> sh_;
};

class emptyBook final : public guestBook {
 public:
  std::optional<Guest> guestFor(const std::string&, const std::string&) override { return std::nullopt; }
  void noteOpened(const std::string&, const std::string&, base::Time) override {}
};

}  // namespace

std::shared_ptr<guestBook> guestBookOf(std::shared_ptr<sharing> sh) {
  return std::make_shared<recordBook>(std::move(sh));
}

std::shared_ptr<guestBook> noGuests() { return std::make_shared<emptyBook>(); }

}  // namespace connector
