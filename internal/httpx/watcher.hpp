#pragma once
// The server's watch on peers that leave while their handler runs. Only the server's own
// translation units (server.cpp, watcher.cpp) include this.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/uniquefd.hpp"
#include "internal/httpx/server.hpp"

namespace httpx {

// The poller watches, in an epoll set of their own, the connections whose request has been read
// in full: a peer's hang-up ends its request's ctx, as Go's background read does. Nothing is
// read, so the bytes of a pipelined request stay for the next read. (The set of connections
// waiting for requests can't hold them too: a descriptor is in an epoll set once.)
//
// A connection is registered once, for as long as the server has it, and each request only
// arms and disarms its watch: registering for each request would cost two system calls and two
// turns at a lock on every request. A hang-up is final, so it is reported once (EPOLLONESHOT)
// and kept for the requests that follow.
class Server::Watcher {
 public:
  // One connection's watch.
  class Watch {
   public:
    // Ends ctx when the peer hangs up; false when it already has, for the caller to end ctx
    // itself once it holds no lock.
    bool arm(base::Context ctx);
    void disarm();

   private:
    friend class Watcher;
    Watch(int fd, uint64_t id) : fd_(fd), id_(id) {}
    void hangUp();
    const int fd_;
    const uint64_t id_;
    base::Mutex mu_;
    std::optional<base::Context> ctx_ GUARDED_BY(mu_);
    bool hungUp_ GUARDED_BY(mu_) = false;
  };

  // Without its set a departure is still noticed at the next read or write.
  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The set, readable when a hang-up is to be taken; -1 when there is none.
  int fd() const { return ep_.get(); }

  // Watches fd until remove; nullptr when it can't.
  std::shared_ptr<Watch> add(int fd);
  // Must come before the fd is closed; again is nothing. Once it is out of the map, take can
  // no longer reach it.
  void remove(const std::shared_ptr<Watch>& w);

  // Ends the requests of the peers that hung up; the poller calls it when fd() is readable.
  void take();

 private:
  base::UniqueFd ep_;
  base::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<Watch>> items_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
};

}  // namespace httpx
