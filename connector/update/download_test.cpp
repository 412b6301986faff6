#include "connector/update/download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/client_testing.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;

const std::string kEntry = "zantrobel-connector-1.0.1/zantrobel";
const std::string kExecutable = "#!/bin/sh\necho 1.0.1\n";

std::string sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

// The SHA-256 of n zero bytes, as the server's large bodies are.
std::string zerosSha256(std::int64_t n) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string block(1 << 20, '\0');
  for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(block.size()))
    EVP_DigestUpdate(ctx.get(), block.data(), std::min<std::int64_t>(left, block.size()));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

bool exists(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0;
}

std::string readFile(const std::string& path) {
  auto r = jsonfile::ReadFile(path);
  return r ? *r : "";
}

// The test archives, made once by Python's tarfile: each a gzip-compressed tar file.
const std::map<std::string, std::string>& archives() {
  static base::TestDir dir("zarch");
  static std::map<std::string, std::string> made = [] {
    const std::string script = dir / "make.py";
    std::ofstream(script) << R"(import io, sys, tarfile
out = sys.argv[1]
exe = b"#!/bin/sh\necho 1.0.1\n"
def make(name, *entries):
    with tarfile.open(out + "/" + name, "w:gz") as t:
        for info, data in entries:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
def reg(name, data=exe):
    i = tarfile.TarInfo(name); i.size = len(data); i.mode = 0o755; return i, data
class Exact(tarfile.TarInfo):
    # tarfile ends a folder's name with "/"; other writers don't.
    def get_info(self):
        info = super().get_info(); info["name"] = info["name"].rstrip("/"); return info
def special(name, kind, **kw):
    i = Exact(name); i.type = kind
    for k, v in kw.items(): setattr(i, k, v)
    return i, None
e = "zantrobel-connector-1.0.1/zantrobel"
make("good.tar.gz", reg("zantrobel-connector-1.0.1/README", b"read me"), reg(e))
make("other-version.tar.gz", reg("zantrobel-connector-1.0.0/zantrobel"))
make("dot-slash.tar.gz", reg("./" + e))
make("symlink.tar.gz", special(e, tarfile.SYMTYPE, linkname="/bin/sh"))
make("hardlink.tar.gz", reg("zantrobel-connector-1.0.1/other"), special(e, tarfile.LNKTYPE, linkname="zantrobel-connector-1.0.1/other"))
make("device.tar.gz", special(e, tarfile.CHRTYPE, devmajor=1, devminor=3))
make("folder.tar.gz", special(e, tarfile.DIRTYPE))
d = tarfile.TarInfo(e); d.type = tarfile.DIRTYPE
make("folder-slash.tar.gz", (d, None))
make("fifo.tar.gz", special(e, tarfile.FIFOTYPE))
with tarfile.open(out + "/plain.tar", "w") as t:
    i, d = reg(e); t.addfile(i, io.BytesIO(d))
open(out + "/not-gzip.tar.gz", "wb").write(b"this is no archive at all")
)";
    EXPECT_EQ(std::system((std::string(PYTHON3) + " " + script + " " + dir.path()).c_str()), 0);
    std::map<std::string, std::string> m;
    for (const char* name :
         {"good.tar.gz", "other-version.tar.gz", "dot-slash.tar.gz", "symlink.tar.gz", "hardlink.tar.gz",
          "device.tar.gz", "folder.tar.gz", "folder-slash.tar.gz", "fifo.tar.gz", "plain.tar", "not-gzip.tar.gz"})
      m[name] = dir / name;
    return m;
  }();
  return made;
}

// The release server: fixed answers by path, a record of the paths asked for, and the large
// bodies and stalls the caps and limits are tried with.
class releaseServer {
 public:
  struct answer {
    int status = 200;
    std::string body;
    std::string location;
    std::int64_t zeros = -1;  // a body of that many zero bytes, streamed
    bool stall = false;       // half the body, then nothing until the client goes
  };

  releaseServer() : serving_([this](httpx::ResponseWriter& w, httpx::Request& r) { handle(w, r); }) {}

  std::string base() const { return "http://" + serving_.address(); }
  void set(const std::string& path, answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void handle(httpx::ResponseWriter& w, httpx::Request& r) {
    answer a;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(r.path);
      auto it = answers_.find(r.path);
      if (it == answers_.end()) {
        w.writeHeader(404);
        return;
      }
      a = it->second;
    }
    if (!a.location.empty()) w.header().set("Location", a.location);
    if (a.zeros >= 0) {
      w.header().set("Content-Length", std::to_string(a.zeros));
      w.writeHeader(a.status);
      std::string block(1 << 20, '\0');
      for (std::int64_t left = a.zeros; left > 0; left -= static_cast<std::int64_t>(block.size()))
        if (!w.write(std::string_view(block).substr(0, std::min<std::int64_t>(left, block.size())))) return;
      return;
    }
    if (a.stall) {
      w.header().set("Content-Length", std::to_string(a.body.size()));
      w.writeHeader(a.status);
      (void)w.write(a.body.substr(0, a.body.size() / 2));
      (void)w.flush();
      r.ctx.wait();
      return;
    }
    w.writeHeader(a.status);
    (void)w.write(a.body);
  }

  std::mutex mu_;
  std::map<std::string, answer> answers_;
  std::vector<std::string> asked_;
  httpx::Serving serving_;
};

// Log lines, kept for the test to read.
class logCapture {
 public:
  logCapture() {
    base::setLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~logCapture() { base::setLogOutput({}); }
  std::string text() {
    base::flushLog();
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class scopedEnv {
 public:
  scopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~scopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

updateIndex indexFor(const std::string& digest, const std::string& latest = "1.0.1") {
  updateIndex idx;
  idx.Latest = latest;
  idx.Archives[std::string(archiveName)] = digest;
  return idx;
}

TEST(FetchIndex, ReadsBothFilesWithinTheirCapAndNeverFollowsARedirect) {
  releaseServer srv;
  srv.set("/latest.json", {.body = "{\"index\":1}"});
  srv.set("/latest.json.sig", {.body = std::string(4096, 's')});
  auto files = fetchIndex(base::Context::background(), srv.base());
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->index, "{\"index\":1}");
  EXPECT_EQ(files->sig.size(), 4096u);

  srv.set("/latest.json.sig", {.body = std::string(4097, 's')});
  files = fetchIndex(base::Context::background(), srv.base());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), srv.base() + "/latest.json.sig is over 4 KB");

  srv.set("/latest.json", {.status = 302, .location = "/elsewhere.json"});
  srv.set("/elsewhere.json", {.body = "{}"});
  files = fetchIndex(base::Context::background(), srv.base());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), srv.base() + "/latest.json: 302 Found");
  for (const auto& p : srv.asked()) EXPECT_NE(p, "/elsewhere.json");

  auto bad = fetchSmall(base::Context::background(), "http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid URL")) << bad.error().message();
}

TEST(NetError, ChoosesTheReasonByKindAndLogsTheWholeText) {
  logCapture log;
  using TE = httpx::TransportError;
  auto transport = [](TE::Kind k, const char* text) { return base::Error::withPayload(text, TE{k}); };
  struct Case {
    base::Error err;
    std::string reason;
  };
  std::vector<Case> cases = {
      {base::Error::withPayload("the proxy refused the connection: 407 Proxy Authentication Required",
                                proxyRefused{407}, transport(TE::proxyConnect, "inner")),
       "the proxy refused the connection: 407 Proxy Authentication Required"},
      {base::wrap("reading", base::errDeadlineExceeded()), "it timed out"},
      {transport(TE::timeout, "operation timed out"), "it timed out"},
      {transport(TE::nameResolution, "could not resolve host: x"), "a name didn't resolve"},
      {transport(TE::certificate, "ssl certificate problem"), "the server's certificate didn't verify"},
      {base::errCanceled(), "the connection failed"},
      {transport(TE::other, "connection refused"), "the connection failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(netError("https://r.example/latest.json", c.err).message(), "https://r.example/latest.json: " + c.reason);
  EXPECT_EQ(proxyRefusedError(599).message(), "the proxy refused the connection: 599 ");
  EXPECT_NE(log.text().find("updates: fetching https://r.example/latest.json: \"could not resolve host: x\"\n"),
            std::string::npos)
      << log.text();
}

class Download : public ::testing::Test {
 protected:
  base::TestDir dir{"zbin"};
  releaseServer srv;
  std::string download() const { return dir / "zantrobel.download"; }
  std::string next() const { return dir / "zantrobel.next"; }
  void serveArchive(const std::string& file) {
    srv.set("/1.0.1/" + std::string(archiveName), {.body = readFile(archives().at(file))});
  }
};

TEST_F(Download, TakesAMatchingArchiveAndExtractsTheExecutable) {
  serveArchive("good.tar.gz");
  std::string digest = sha256Hex(readFile(archives().at("good.tar.gz")));
  // A stale executable from an earlier attempt is replaced, not appended to.
  std::ofstream(next()) << std::string(1000, 'x');
  auto path = downloadArchive(base::Context::background(), srv.base(), dir.path(), indexFor(digest));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, download());
  struct stat sb {};
  ASSERT_EQ(::stat(path->c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto out = extractBinary(*path, dir.path(), "1.0.1");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, next());
  EXPECT_EQ(readFile(next()), kExecutable);
  ASSERT_EQ(::stat(next().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
}

TEST_F(Download, RefusesWhatTheIndexDoesntVouchForAndLeavesNoFile) {
  serveArchive("good.tar.gz");
  std::string digest = sha256Hex(readFile(archives().at("good.tar.gz")));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string name(archiveName);
  const std::string address = srv.base() + "/1.0.1/" + name;
  updateIndex noEntry;
  noEntry.Latest = "1.0.1";
  struct Case {
    std::string what;
    updateIndex index;
    std::string want;
  };
  std::vector<Case> cases = {
      {"capital hex digits", indexFor(upper), name + " doesn't match the index"},
      {"another digest", indexFor(std::string(64, '0')), name + " doesn't match the index"},
      {"no entry for this platform", noEntry, "the index lists no " + name},
      {"a release the server lacks", indexFor(digest, "1.0.2"), srv.base() + "/1.0.2/" + name + ": 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto path = downloadArchive(base::Context::background(), srv.base(), dir.path(), c.index);
    ASSERT_FALSE(path) << c.what;
    EXPECT_EQ(path.error().message(), c.want) << c.what;
    EXPECT_FALSE(exists(download())) << c.what;
  }
}

TEST_F(Download, AStallEndsWhenTheCallersContextDoes) {
  const std::string name(archiveName);
  srv.set("/1.0.1/" + name, {.body = std::string(1 << 20, 'a'), .stall = true});
  auto ctx = base::Context::background().withTimeout(300ms);
  auto path = downloadArchive(ctx, srv.base(), dir.path(), indexFor(std::string(64, '0')));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), srv.base() + "/1.0.1/" + name + ": it timed out");
  EXPECT_FALSE(exists(download()));

  auto cancelled = base::Context::background().withCancel();
  std::thread stop([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.cancel();
  });
  path = downloadArchive(cancelled, srv.base(), dir.path(), indexFor(std::string(64, '0')));
  stop.join();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), srv.base() + "/1.0.1/" + name + ": the connection failed");
  EXPECT_FALSE(exists(download()));
}

TEST_F(Download, TheSizeCapTakesExactly128MiB) {
  const std::string name(archiveName);
  srv.set("/1.0.1/" + name, {.zeros = maxArchiveBytes});
  auto path =
      downloadArchive(base::Context::background(), srv.base(), dir.path(), indexFor(zerosSha256(maxArchiveBytes)));
  ASSERT_TRUE(path) << path.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(path->c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, maxArchiveBytes);
  ::unlink(path->c_str());

  srv.set("/1.0.1/" + name, {.zeros = maxArchiveBytes + 1});
  path =
      downloadArchive(base::Context::background(), srv.base(), dir.path(), indexFor(zerosSha256(maxArchiveBytes + 1)));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), name + " is over the size cap");
  EXPECT_FALSE(exists(download()));
}

TEST(ExtractEntry, TakesOnlyARegularFileOfThatExactName) {
  base::TestDir dir("zext");
  const std::string out = dir / "zantrobel.next";
  const std::string notRegular = "the archive's " + kEntry + " isn't a regular file";
  struct Case {
    std::string archive, want;
  };
  std::vector<Case> cases = {
      {"other-version.tar.gz", "the archive has no " + kEntry},
      {"dot-slash.tar.gz", "the archive has no " + kEntry},
      {"symlink.tar.gz", notRegular},
      {"hardlink.tar.gz", notRegular},
      {"device.tar.gz", notRegular},
      {"folder.tar.gz", notRegular},
      {"folder-slash.tar.gz", "the archive has no " + kEntry},
      {"fifo.tar.gz", notRegular},
  };
  for (const auto& c : cases) {
    std::ofstream(out) << "stale";
    auto s = extractEntry(archives().at(c.archive), kEntry, out);
    ASSERT_FALSE(s) << c.archive;
    EXPECT_EQ(s.error().message(), c.want) << c.archive;
    EXPECT_FALSE(exists(out)) << c.archive;
  }
  // Not gzip-compressed: the readers' own errors pass through, and nothing is left either.
  for (const char* name : {"plain.tar", "not-gzip.tar.gz"}) {
    auto s = extractEntry(archives().at(name), kEntry, out);
    ASSERT_FALSE(s) << name;
    EXPECT_FALSE(s.error().message().empty());
    EXPECT_FALSE(exists(out)) << name;
  }
  auto missing = extractEntry(dir / "absent.tar.gz", kEntry, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "absent.tar.gz") + ": no such file or directory");
  EXPECT_FALSE(exists(out));
}

// A proxy that answers every CONNECT with one status and keeps the requests' heads.
class fakeProxy {
 public:
  explicit fakeProxy(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~fakeProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, n);
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      std::string reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_,
                                      httpx::statusText(status_));
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int status_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST(UpdateClient, AProxyThatRefusesCONNECTIsNamedAndItsPasswordNeverShows) {
  logCapture log;
  fakeProxy proxy(407);
  scopedEnv https("https_proxy", fmt::format("http://updater:s3cret%21@127.0.0.1:{}", proxy.port()));
  auto files = fetchIndex(base::Context::background(), "https://releases.invalid");
  ASSERT_FALSE(files);
  EXPECT_EQ(
      files.error().message(),
      "https://releases.invalid/latest.json: the proxy refused the connection: 407 Proxy Authentication Required");
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string head = proxy.heads()[0];
  EXPECT_TRUE(head.starts_with("CONNECT releases.invalid:443 ")) << head;
  // "updater:s3cret!" as Basic credentials, sent with the first CONNECT.
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXBkYXRlcjpzM2NyZXQh\r\n"), std::string::npos) << head;
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();

  // Any status but 200 is a refusal, a success code among them.
  fakeProxy other(204);
  scopedEnv https2("https_proxy", fmt::format("http://127.0.0.1:{}", other.port()));
  files = fetchIndex(base::Context::background(), "https://releases.invalid");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(),
            "https://releases.invalid/latest.json: the proxy refused the connection: 204 No Content");
}

TEST(UpdateClient, AProxysUserInformationNeverReachesAnErrorOrTheLog) {
  logCapture log;
  for (std::string proxy : {"foo://user:s3cret@127.0.0.1:9", "user:s3cret@127.0.0.1:9"}) {
    scopedEnv https("https_proxy", proxy);
    auto files = fetchIndex(base::Context::background(), "https://releases.invalid");
    ASSERT_FALSE(files) << proxy;
    EXPECT_EQ(files.error().message().find("s3cret"), std::string::npos) << files.error().message();
    for (const base::Error* e = &files.error(); e != nullptr; e = e->cause())
      EXPECT_EQ(e->message().find("s3cret"), std::string::npos) << e->message();
  }
  std::string text = log.text();
  EXPECT_NE(text.find("updates: fetching https://releases.invalid/latest.json: "), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("user:"), std::string::npos) << text;
}

}  // namespace
}  // namespace connector
