// An app's answer as the reverse proxy reads it: the input is what the app sends back, over a
// real TCP connection on 127.0.0.1, to a request the proxy forwards; the proxy copies the
// answer to a writer that keeps it in memory.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fuzz/scratch.hpp"
#include "internal/httpx/proxy.hpp"

namespace {

using namespace std::chrono_literals;

// The app: answers each connection with the current input after reading the request's head.
class fakeApp {
 public:
  fakeApp() {
    auto ln = httpx::Listener::listenTCP("127.0.0.1:0");
    if (!ln) std::abort();
    address_ = (*ln)->address();
    std::thread([this, l = ln->release()] { serve(*l); }).detach();
  }
  const std::string& address() const { return address_; }
  void answerWith(std::string_view bytes) {
    std::lock_guard lock(mu_);
    answer_ = bytes;
  }

 private:
  void serve(httpx::Listener& l) {
    for (;;) {
      auto c = l.accept();
      if (!c) continue;
      (*c)->setDeadline(httpx::Clock::now() + 2s);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->readSome(buf, sizeof buf);
        if (!n || *n == 0) break;
        head.append(buf, *n);
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      if ((*c)->writeAll(answer)) (*c)->closeWrite();
      // Until the proxy lets go, so that it reads the whole answer before a reset.
      for (;;) {
        auto n = (*c)->readSome(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
    }
  }
  std::string address_;
  std::mutex mu_;
  std::string answer_;
};

// What the proxy writes to its client, kept in memory.
class memoryWriter final : public httpx::ResponseWriter {
 public:
  httpx::Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0 && (status < 100 || status > 199)) status_ = status;
  }
  base::Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data.substr(0, (1 << 20) - std::min<size_t>(body_.size(), 1 << 20)));
    return {};
  }
  base::Status flush() override { return {}; }
  void setReadDeadline(httpx::Clock::time_point) override {}
  base::Result<std::pair<std::shared_ptr<httpx::Conn>, std::string>> hijack() override {
    return base::fail("this writer can't be taken over");
  }
  int status() const override { return status_; }

 private:
  httpx::Header header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fakeApp& app = *new fakeApp();
  static httpx::ReverseProxy& proxy = *new httpx::ReverseProxy([] {
    httpx::ProxyOptions o;
    o.onError = [](httpx::ResponseWriter& w, httpx::Request&, const base::Error&) { w.writeHeader(502); };
    o.errorLog = [](std::string_view) {};
    return o;
  }());
  app.answerWith(fuzz::text(data, size));

  httpx::Request r;
  r.method = "GET";
  r.target = "/a?b=c";
  r.path = "/a";
  r.rawQuery = "b=c";
  r.host = "notes.example.ts.net";
  r.remoteAddr = "127.0.0.2:50000";
  r.contentLength = 0;
  r.ctx = base::Context::background().withTimeout(3s);
  memoryWriter w;
  proxy.serve(w, r, [](httpx::ClientRequest& out, const httpx::Request&) {
    out.address = app.address();
    out.close = true;  // one connection per input: the app answers each once
  });
  r.ctx.cancel();
  return 0;
}
