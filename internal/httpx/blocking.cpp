#include "internal/httpx/blocking.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "internal/httpx/fiber.hpp"

namespace httpx::fiber {

base::Status runBlocking(const std::function<void()>& f) {
  if (!onFiber()) {
    f();
    return {};
  }
  const int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done < 0) return base::fail(base::sysError("eventfd", "", errno));
  std::atomic<bool> finished{false};
  std::exception_ptr thrown;
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        f();
      } catch (...) {
        thrown = std::current_exception();
      }
      finished.store(true);
      const uint64_t one = 1;
      (void)!::write(done, &one, sizeof one);
    });
  } catch (const std::system_error& e) {
    ::close(done);
    return base::fail(base::sysError("starting a thread", "", e.code().value()));
  }
  // The eventfd's edge wakes the fiber; a wake before the thread finished finds the flag unset
  // and waits again. Its deadline never moves, so it is never poked.
  static const std::atomic<uint32_t> still{0};
  Socket* sock = Socket::watch(done);
  while (!finished.load()) {
    if (sock != nullptr) {
      (void)sock->wait(POLLIN, Clock::time_point{}, still, 0);
    } else {
      pollfd p{done, POLLIN, 0};
      (void)::poll(&p, 1, -1);
    }
  }
  if (sock != nullptr) sock->forget();
  worker.join();  // the thread is past its last step: this is its exit alone
  ::close(done);
  if (thrown) std::rethrow_exception(thrown);
  return {};
}

}  // namespace httpx::fiber
