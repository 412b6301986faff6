/*
 * Watches connections for peer hang-ups. add registers a descriptor once in a private epoll set,
 * under an id that is never reused. Each request arms its Watch with a context and disarms it
 * afterwards. take drains the ready events, maps each id back to its Watch and cancels whatever
 * context is armed. A hang-up stays recorded, so later arm calls return false.
 */
#include "internal/httpx/watcher.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <utility>

namespace httpx {

bool Server::Watcher::Watch::arm(base::Context ctx) {
  base::MutexLock lock(mu_);
  if (hungUp_) return false;
  ctx_ = std::move(ctx);
  return true;
}

void Server::Watcher::Watch::disarm() {
  base::MutexLock lock(mu_);
  ctx_.reset();
}

void Server::Watcher::Watch::hangUp() {
  std::optional<base::Context> gone;
  {
    base::MutexLock lock(mu_);
    hungUp_ = true;
    // The context is moved out under mu_ and cancelled only after the lock is released, so
    // cancellation never runs while the watch's lock is held.
    gone = std::exchange(ctx_, std::nullopt);
  }
  // As in Go, a peer that ended only its sending side counts as gone too.
  if (gone) gone->cancel();
}

Server::Watcher::Watcher() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

Server::Watcher::~Watcher() = default;

std::shared_ptr<Server::Watcher::Watch> Server::Watcher::add(int fd) {
  if (!ep_) return nullptr;
  std::shared_ptr<Watch> w;
  {
    base::MutexLock lock(mu_);
    w.reset(new Watch(fd, next_++));
    items_.emplace(w->id_, w);
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  // The set carries the id rather than a pointer: an event still queued for a removed watch finds
  // no map entry and is dropped.
  ev.data.u64 = w->id_;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    base::MutexLock lock(mu_);
    items_.erase(w->id_);
    return nullptr;
  }
  return w;
}

void Server::Watcher::remove(const std::shared_ptr<Watch>& w) {
  if (!w) return;
  {
    base::MutexLock lock(mu_);
    if (items_.erase(w->id_) == 0) return;
  }
  ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, w->fd_, nullptr);
  w->disarm();
}

void Server::Watcher::take() {
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(ep_.get(), evs, 64, 0);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Watch> w;
      const uint64_t id = evs[i].data.u64;  // a copy: epoll_event is packed, so no reference
      {
        base::MutexLock lock(mu_);
        auto it = items_.find(id);
        if (it == items_.end()) continue;
        w = it->second;
      }
      w->hangUp();
    }
    // A full batch of 64 may leave more events ready; a shorter batch means the set is drained for
    // now.
    if (n < 64) return;
  }
}

}  // namespace httpx
