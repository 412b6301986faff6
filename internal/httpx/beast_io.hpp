#pragma once
// Beast's SyncReadStream over a Conn, for the server and the loopback client. Only httpx's own
// translation units include this: Beast costs seconds to compile.

#include <cstddef>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "internal/base/error.hpp"
#include "internal/httpx/conn.hpp"

namespace httpx {

// Reads through the Conn, counting what it read (the client retries a pooled connection only
// when the app sent nothing at all).
class ConnReader {
 public:
  explicit ConnReader(Conn& c) : conn_(c) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    if (!wait) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (waitFirst && !now) {
        waitFirst = false;
        if (auto s = conn_.waitReadable(); !s) {
          err = s.error();
          ec = boost::asio::error::operation_aborted;
          return 0;
        }
      }
      auto n = now ? conn_.readNow(static_cast<char*>(b.data()), b.size())
                   : conn_.readSome(static_cast<char*>(b.data()), b.size());
      if (!n && now && base::is(n.error(), errWouldBlock())) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      if (!n) {
        err = n.error();
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      total += *n;
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::optional<base::Error> err;  // the Conn's error behind the last failed read
  size_t total = 0;
  bool wait = true;        // false: Beast parses what it has, and a read it would need fails at once
  bool now = false;        // reads take only what is there: would_block instead of waiting
  bool waitFirst = false;  // the next waiting read polls before it reads: nothing can be there yet

 private:
  Conn& conn_;
};
static_assert(boost::beast::is_sync_read_stream<ConnReader>::value);

}  // namespace httpx
