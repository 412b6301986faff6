/*
 * Drives the three checks against in-process apps from TestApp and temporary folders, and asserts
 * the exact status, message, fix, and the paths and hosts each app saw, in order. folderServer
 * stands in for a static server of a folder; route tables and inline handlers stand in for apps
 * that answer alike, refuse or stall. The helpers ownFiles, fileHead, isDatabase, servedPrefixes,
 * isHTML and isPackage are tested alone first.
 */
#include "connector/checks/exposecheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "connector/checks/check_testing.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using namespace std::string_literals;

// Spelled out here again, so a change to the text in the checks makes these tests fail.
const std::string exposed = ", so anyone who opens the app can read its source, secrets and data";

// Binary mode writes every byte as given, including the NUL in the ""s literals.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An app that serves its folder as a static file server does, whatever the path names.
httpx::Handler folderServer(std::string dir) {
  return [dir](httpx::ResponseWriter& w, httpx::Request& r) {
    struct stat st {};
    const std::string path = dir + r.path;
    // A path holding "..", a missing path or anything but a regular file answers 404; stat follows
    // links here.
    if (r.path.find("..") != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return answer(w, 404);
    answer(w, 200, readFile(path));
  };
}

// The request targets in the order the app received them.
std::vector<std::string> targets(TestApp& t) {
  std::vector<std::string> out;
  for (const auto& r : t.seen()) out.push_back(r.target);
  return out;
}

TEST(ExposeCheck, IsDatabase) {
  for (const char* name :
       {"app.db", "APP.DB", "data.sqlite", "data.sqlite3", "app.db-wal", "app.db-shm", "x.sqlite3-shm"})
    EXPECT_TRUE(isDatabase(name)) << name;
  // "app.db-wal-shm" loses only "-shm" and "app.dbx" has no database suffix; ".db-journal" ends in
  // "-journal", which is never stripped.
  for (const char* name : {"app.db.bak", "db", "app.dbx", "sqlite", "app.db-wal-shm", "notes.txt", ".db-journal"})
    EXPECT_FALSE(isDatabase(name)) << name;
}

TEST(ExposeCheck, ServedPrefixes) {
  const std::string page = "https://notes.example.ts.net/";
  const std::string body =
      "<script src=\"/assets/app.js\"></script><link href='static/site.css'><script src=/_next/x.js></script>"
      "<script src=\"/lib/y.js\"></script><img src=\"https://cdn.example.com/img/a.png\"><a href=top.html>";
  // Links give "/assets/", "/static/" and "/_next/", which reach the limit of three, so "/lib/" is
  // dropped; the CDN image is another origin; the sort puts "/_next/" first.
  EXPECT_EQ(servedPrefixes(page, body),
            (std::vector<std::string>{"/", "/_next/", "/assets/", "/media/", "/public/", "/static/"}));
  // Other origins and top-level files add nothing; the mount folders are always there.
  EXPECT_EQ(servedPrefixes(page, "<img src=https://cdn.example.com/img/a.png><a href=/x.html><a href=//evil/a/b>"),
            (std::vector<std::string>{"/", "/assets/", "/media/", "/public/", "/static/"}));
  EXPECT_EQ(servedPrefixes(std::nullopt, std::nullopt),
            (std::vector<std::string>{"/", "/assets/", "/media/", "/public/", "/static/"}));
}

// Covers each skip: blank and empty files, public names and extensions (with ".CSS" in upper
// case), a link to a file, a link to a folder, a pipe named like a database, a plain file one
// folder down and a database two folders down.
TEST(ExposeCheck, OwnFilesRanksAndSkips) {
  base::TestDir d;
  ASSERT_EQ(::mkdir((d / "data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d / "data/deeper").c_str(), 0700), 0);
  writeFile(d / "data/app.db", "SQLite format 3\0 and more"s);
  writeFile(d / "data/notes.txt", "not a database, and one folder down");
  writeFile(d / "data/deeper/old.db", "SQLite format 3, too deep");
  writeFile(d / ".env", "API_KEY=hunter2\n");
  writeFile(d / ".gitignore", "node_modules\n");
  writeFile(d / "package.json", "{\"name\": \"notes\", \"scripts\": {}}");
  writeFile(d / "short.txt", "tiny");
  writeFile(d / "blank.txt", " \n\t \n");
  writeFile(d / "empty.cfg", "");
  for (const char* pub : {"server.js", "index.html", "style.CSS", "manifest.json", "robots.txt", ".DS_Store"})
    writeFile(d / pub, "public file content here");
  ASSERT_EQ(::symlink((d / ".env").c_str(), (d / "link.env").c_str()), 0);
  ASSERT_EQ(::symlink((d / "data").c_str(), (d / "linked-data").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "pipe.db").c_str(), 0600), 0);

  std::vector<std::string> got;
  for (const auto& f : ownFiles(d.path())) got.push_back(f.rel + "=" + f.head);
  // ".env" sorts before "data" because '.' is below 'd', so it comes first in rank 0; each head
  // stops at 16 bytes, as with `{"name": "notes"`.
  EXPECT_EQ(got, (std::vector<std::string>{".env=API_KEY=hunter2\n", "data/app.db=SQLite format 3\0"s,
                                           "package.json={\"name\": \"notes\"", "short.txt=tiny",
                                           ".gitignore=node_modules\n"}));
}

// HOME is pointed at a temporary folder so it is taken as the home folder, and is restored at the
// end so later tests see the real one.
TEST(ExposeCheck, OwnFilesOfHomeAndRoot) {
  base::TestDir home;
  ASSERT_EQ(::mkdir((home / "Library").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home / "Library/App").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home / "proj").c_str(), 0700), 0);
  for (const char* f : {".env", "Library/App/.env", "proj/.env"}) writeFile(home / f, "SECRET=1\n");
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_TRUE(ownFiles(home.path()).empty());
  // Same device and inode, so a trailing slash doesn't get past the guard.
  EXPECT_TRUE(ownFiles(home.path() + "/").empty()) << "the same folder, written another way";
  EXPECT_TRUE(ownFiles(home / "Library/App").empty());
  // Folders below home, other than Library, are scanned as usual.
  EXPECT_EQ(ownFiles(home / "proj").size(), 1u);
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_TRUE(ownFiles("").empty());
  EXPECT_TRUE(ownFiles("/").empty());
}

TEST(ExposeCheck, FileHeadNeverFollowsOrWaits) {
  base::TestDir d;
  writeFile(d / "f", "0123456789abcdefghij");
  ASSERT_EQ(::symlink((d / "f").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // 16 of the 20 bytes; asking for more than the file holds gives the whole file.
  EXPECT_EQ(fileHead(d / "f", 16).value_or("none"), "0123456789abcdef");
  EXPECT_EQ(fileHead(d / "f", 100).value_or("none"), "0123456789abcdefghij");
  EXPECT_FALSE(fileHead(d / "link", 16)) << "a link put in a file's place isn't followed";
  EXPECT_FALSE(fileHead(d / "fifo", 16)) << "a pipe isn't waited on";
  EXPECT_FALSE(fileHead(d / "missing", 16));
  // A folder isn't a regular file, so it gives none.
  EXPECT_FALSE(fileHead(d.path(), 16));
}

TEST(ExposeCheck, ServesShortAndLongFiles) {
  ownFile shortFile{"a.txt", "tiny"};
  EXPECT_TRUE(shortFile.serves("tiny"));
  EXPECT_FALSE(shortFile.serves("tiny and more")) << "a shorter file must be the whole body";
  ownFile longFile{".env", "API_KEY=hunter2\n"};
  // The head fills all ownHead bytes, so serves only checks the start of the body.
  ASSERT_EQ(longFile.head.size(), ownHead);
  EXPECT_TRUE(longFile.serves("API_KEY=hunter2\nX=1\n"));
  // A body shorter than a full head can't start with it.
  EXPECT_FALSE(longFile.serves("API_KEY=hunter2"));
}

// server.js and index.html are public, so only data/app.db (rank 0) and package.json (rank 1) are
// asked for, each under five prefixes.
TEST(ExposeCheck, ServedFilesInOrder) {
  base::TestDir d;
  ASSERT_EQ(::mkdir((d / "data").c_str(), 0700), 0);
  writeFile(d / "data/app.db", "SQLite format 3\0 rows of secrets"s);
  writeFile(d / "package.json", "{\"name\": \"notes\", \"private\": true}");
  writeFile(d / "server.js", "require('http')");
  writeFile(d / "index.html", "<p>hi</p>");
  TestApp t(folderServer(d.path()));
  App app = t.app("amelie@example.com");
  app.Dir = d.path();

  Check got = servedFilesCheck(kName, std::nullopt, std::nullopt, app, quickClient());
  Check want("served-files", "", checkStatus::fail);
  want.Actor = "agent";
  want.Message =
      "GET /data/app.db returns data/app.db; GET /package.json returns package.json, from the app's folder" + exposed;
  want.Fix =
      "Serve only a public folder with the pages: build with vite build and serve dist/, or keep the pages in public/ "
      "and serve that, such as express.static('public'), or http.FileServer(http.Dir(\"public\")) in Go. Keep data "
      "files and the server's code outside it, such as in data/ next to public/. Never serve the app's folder itself, "
      "as express.static('.'), http.Dir(\".\") or python -m http.server there do.";
  expectCheck(got, want);
  EXPECT_EQ(got.Message.find("SQLite"), std::string::npos) << "no file's bytes are quoted";

  auto seen = targets(t);
  // One random path plus five prefixes for each of "data/app.db", "app.db" and "package.json";
  // with two hits, no ask is skipped.
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_TRUE(re2::RE2::FullMatch(seen[0], "/zantrobel-check-[a-z2-7]{26}")) << seen[0];
  seen.erase(seen.begin());
  EXPECT_EQ(seen, (std::vector<std::string>{"/data/app.db", "/assets/data/app.db", "/media/data/app.db",
                                            "/public/data/app.db", "/static/data/app.db", "/app.db", "/assets/app.db",
                                            "/media/app.db", "/public/app.db", "/static/app.db", "/package.json",
                                            "/assets/package.json", "/media/package.json", "/public/package.json",
                                            "/static/package.json"}));
  // The app answered with the host, so every probe carried it.
  for (const auto& r : t.seen()) EXPECT_EQ(r.host, kName);
}

TEST(ExposeCheck, ServedFilesStopsAtThree) {
  base::TestDir d;
  // All five are rank 0 and sort as listed, with ".env" first and "app.db" last.
  for (const char* f : {".env", ".env.local", ".env.production", ".env.test", "app.db"})
    writeFile(d / f, std::string("SECRET_") + f + "=1234567890\n");
  TestApp t(folderServer(d.path()));
  App app = t.app();
  app.Dir = d.path();
  Check got = servedFilesCheck("", std::nullopt, std::nullopt, app, quickClient());
  EXPECT_EQ(got.Status, checkStatus::fail);
  EXPECT_EQ(got.Message,
            "GET /.env returns .env; GET /.env.local returns .env.local; GET /.env.production returns .env.production, "
            "from the app's folder" +
                exposed);
  // The message names files but never quotes their bytes.
  EXPECT_EQ(got.Message.find("SECRET"), std::string::npos);
  // The any-path probe, /.env, four more prefixes of it, /.env.local and its four, then /.env.production.
  EXPECT_EQ(t.seen().size(), 12u) << "no ask after the third served file";
}

// package.json's head is its first 16 bytes, which begin the random path's answer too, so no hit
// counts; short.txt's four-byte head must equal the body, and the body is longer.
TEST(ExposeCheck, AnyPathGuardAndShortFiles) {
  base::TestDir d;
  const std::string pkg = "{\"name\": \"notes\", \"version\": \"1.0.0\"}";
  writeFile(d / "package.json", pkg);
  writeFile(d / "short.txt", "tiny");
  // Every path answers the same JSON, and /short.txt answers more than the file holds.
  TestApp t([pkg](httpx::ResponseWriter& w, httpx::Request& r) {
    answer(w, 200, r.path == "/short.txt" ? "tiny, and then some" : pkg);
  });
  App app = t.app();
  app.Dir = d.path();
  Check got = servedFilesCheck(kName, std::nullopt, std::nullopt, app, quickClient());
  expectCheck(got, (Check{"served-files", "", checkStatus::ok,
                          "the app serves none of the files in its folder it was asked for (11 requests)"}));
}

// An app that refuses the tailnet name with 403 must still be judged; the test expects series to
// resend the refused probe without the host.
TEST(ExposeCheck, AnAppThatRefusesTheTailnetNameIsJudgedWithoutIt) {
  base::TestDir d;
  writeFile(d / ".env", "SESSION_SECRET=abcdef\n");
  auto files = folderServer(d.path());
  TestApp t([files](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.host == kName) return answer(w, 403, "Invalid HTTP_HOST header");
    files(w, r);
  });
  App app = t.app("amelie@example.com");
  app.Dir = d.path();
  Check got = servedFilesCheck(kName, std::nullopt, std::nullopt, app, quickClient());
  EXPECT_EQ(got.Status, checkStatus::fail) << show(got);
  EXPECT_TRUE(got.Message.starts_with("GET /.env returns .env, from the app's folder")) << got.Message;
  auto seen = t.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].host, kName);
  EXPECT_EQ(seen[1].target, seen[0].target) << "the refused probe is sent again";
  EXPECT_NE(seen[1].host, kName);
  // The resent probe carries no identity header.
  EXPECT_EQ(seen[1].header.get("Zantrobel-User-Id"), "") << "without the host go its identity headers";
}

// t.app() sets no Dir, so no own files are found and only the two well-known files are sniffed.
TEST(ExposeCheck, WithoutOwnFiles) {
  struct {
    std::string name;
    std::map<std::string, Route> routes;
    checkStatus status;
    std::string message;
  } cases[] = {
      {"a .env served",
       {{"/.env", {200, "application/octet-stream", "# settings\nexport DB_URL=postgres://x\n"}}},
       checkStatus::fail,
       "GET /.env returns a .env file, so the app serves its folder" + exposed},
      {"a page for .env",
       {{"/.env", {200, "text/html", "A=1\n"}}, {"/package.json", {200, "", "<!DOCTYPE html><p>A=1"}}},
       checkStatus::ok,
       "the app serves neither /.env nor /package.json"},
      {"a .env without assignments",
       {{"/.env", {200, "text/plain", "# nothing\n"}}},
       checkStatus::ok,
       "the app serves neither /.env nor /package.json"},
      {"a package.json served",
       {{"/package.json", {200, "application/json", "{\"dependencies\": {}}"}}},
       checkStatus::fail,
       "GET /package.json returns a package.json, so the app serves its folder" + exposed},
      {"a JSON array",
       {{"/package.json", {200, "application/json", "[{\"name\": 1}]"}}},
       checkStatus::ok,
       "the app serves neither /.env nor /package.json"},
  };
  for (const auto& c : cases) {
    TestApp t(routeTable(c.routes));
    Check got = servedFilesCheck(kName, std::nullopt, std::nullopt, t.app(), quickClient());
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
  }
  // An object without "name", "dependencies" or "scripts", and text that isn't JSON, are not a
  // package.json.
  EXPECT_FALSE(isPackage("{\"version\": 1}"));
  EXPECT_FALSE(isPackage("not json"));
}

// Content-Type decides when it is set, even over an HTML-looking body; with none, the body is
// sniffed, so leading whitespace before a doctype still counts while JSON and an empty body don't.
TEST(ExposeCheck, IsHTML) {
  struct {
    std::string type, body;
    bool want;
  } cases[] = {
      {"text/html", "", true},
      {"TEXT/HTML; charset=utf-8", "", true},
      {"text/html; charset", "", true},
      {"application/xhtml+xml", "", true},
      {"text/plain", "<html><body>", false},
      {"text/html x", "", false},
      {"", "  <!DOCTYPE html><html>", true},
      {"", "<b>bold</b>", true},
      {"", "{\"a\": 1}", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    probeAnswer a;
    if (!c.type.empty()) a.header.set("Content-Type", c.type);
    EXPECT_EQ(isHTML(a, c.body), c.want) << c.type << " / " << c.body;
  }
}

// Each handler sleeps two seconds, longer than quickClient waits, so every check warns with its
// own unchecked text rather than passing.
TEST(ExposeCheck, Stalls) {
  TestApp t([](httpx::ResponseWriter& w, httpx::Request& r) {
    r.ctx.sleep(std::chrono::seconds(2));
    answer(w, 200);
  });
  for (const Check& c : {servedFilesCheck(kName, std::nullopt, std::nullopt, t.app(), quickClient()),
                         corsCheck(t.app(), quickClient()), debugCheck(kName, t.app(), quickClient())}) {
    EXPECT_EQ(c.Status, checkStatus::warn) << show(c);
    EXPECT_TRUE(c.Message.starts_with("the app didn't answer GET ")) << show(c);
    EXPECT_TRUE(
        c.Message.ends_with(" (no answer in 300ms), so " +
                            std::string(c.ID == "cors" ? "whether it lets other websites read its answers (CORS)"
                                        : c.ID == "debug-mode" ? "whether it shows a framework's debug pages"
                                                               : "whether it serves its own files") +
                            " wasn't checked"))
        << show(c);
  }
}

// A "*" on all four probes lists only the first three, and an Allow-Headers of "*" sets identity;
// an origin echoed only on preflights gives only the OPTIONS entries, and naming the header sets
// identity; another named origin passes; all 500s warn.
TEST(ExposeCheck, Cors) {
  const std::string lead = "the app answers a request from another website, https://zantrobel-cors-check.example, with "
                           "CORS headers that let it in (";
  const std::string rest =
      "), so another website, such as one open in this computer's browser, can call the app and read its answers";
  const std::string identity =
      ", and Access-Control-Allow-Headers lets it send identity headers of its own, such as Zantrobel-User-Id";
  struct {
    std::string name;
    httpx::Handler h;
    checkStatus status;
    std::string message;
  } cases[] = {
      {"star everywhere",
       [](httpx::ResponseWriter& w, httpx::Request&) {
         w.header().set("Access-Control-Allow-Origin", " * ");
         w.header().set("Access-Control-Allow-Headers", "content-type, *");
         answer(w, 200);
       },
       checkStatus::fail,
       lead +
           "GET /: Access-Control-Allow-Origin: *; OPTIONS /: Access-Control-Allow-Origin: *; GET "
           "/api/zantrobel-check: "
           "Access-Control-Allow-Origin: *" +
           rest + identity},
      {"the origin echoed on preflights only",
       [](httpx::ResponseWriter& w, httpx::Request& r) {
         if (r.method == "OPTIONS") {
           w.header().set("Access-Control-Allow-Origin", r.header.get("Origin"));
           w.header().set("Access-Control-Allow-Headers", "Content-Type, Zantrobel-User-Id");
         }
         answer(w, 204);
       },
       checkStatus::fail,
       lead +
           "OPTIONS /: Access-Control-Allow-Origin: https://zantrobel-cors-check.example; OPTIONS "
           "/api/zantrobel-check: "
           "Access-Control-Allow-Origin: https://zantrobel-cors-check.example" +
           rest + identity},
      {"another origin named",
       [](httpx::ResponseWriter& w, httpx::Request&) {
         w.header().set("Access-Control-Allow-Origin", "https://notes.example.ts.net");
         answer(w, 200);
       },
       checkStatus::ok, "the app lets no other website read what it answers (CORS)"},
      {"all 500", [](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 500); }, checkStatus::warn,
       "the app refused every request this check sent, such as GET / returned 500 Internal Server Error, so whether it "
       "lets other websites read its answers (CORS) wasn't checked"},
  };
  for (const auto& c : cases) {
    TestApp t(c.h);
    Check got = corsCheck(t.app("amelie@example.com"), quickClient());
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
    auto seen = t.seen();
    // All four probes are sent whatever the answers.
    ASSERT_EQ(seen.size(), 4u) << c.name;
    for (const auto& r : seen) {
      EXPECT_EQ(r.header.get("Origin"), "https://zantrobel-cors-check.example");
      EXPECT_EQ(r.header.get("Zantrobel-User-Id"), "") << "CORS probes carry no identity";
      EXPECT_NE(r.host, kName);
    }
    EXPECT_EQ(seen[1].method, "OPTIONS");
    EXPECT_EQ(seen[1].header.get("Access-Control-Request-Method"), "POST");
    EXPECT_EQ(seen[1].header.get("Access-Control-Request-Headers"), "zantrobel-user-id");
    EXPECT_EQ(seen[2].target, "/api/zantrobel-check");
  }
}

// A failure returns after the first matching page, so Django's 404 ends the check after one
// request; the console case needs the second probe, whose local Host the handler checks.
TEST(ExposeCheck, DebugPages) {
  const std::string fix =
      "Turn debug mode off: in Django, DEBUG = False (with '.ts.net' in ALLOWED_HOSTS); in Flask, debug=False in "
      "app.run, and no --debug or FLASK_DEBUG=1.";
  const std::string django =
      "<p>You're seeing this error because you have <code>DEBUG = True</code> in your Django settings file.</p>";
  struct {
    std::string name;
    httpx::Handler h;
    checkStatus status;
    std::string message;
  } cases[] = {
      {"django's 404 page", [django](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 404, django); },
       checkStatus::fail,
       "GET /zantrobel-check-missing shows Django's debug page (DEBUG = True), so an error shows whoever opens the app "
       "its source code and settings"},
      {"werkzeug's console without the tailnet name",
       [](httpx::ResponseWriter& w, httpx::Request& r) {
         if (r.target == "/console" && r.host.starts_with("127.0.0.1:"))
           return answer(w, 200, "<title>Console // Werkzeug Debugger</title>");
         answer(w, 404, "Not Found");
       },
       checkStatus::fail,
       "GET /console shows Werkzeug's debugger (Flask's debug mode), so an error shows whoever opens the app its "
       "source code and settings"},
      {"a traceback link",
       [](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 500, "<a href=\"?__debugger__=yes&cmd=x\">"); },
       checkStatus::fail,
       "GET /zantrobel-check-missing shows Werkzeug's debugger (Flask's debug mode), so an error shows whoever opens "
       "the "
       "app its source code and settings"},
      {"plain 404s", [](httpx::ResponseWriter& w, httpx::Request&) { answer(w, 404, "Not Found"); }, checkStatus::ok,
       "the app shows no framework's debug pages"},
  };
  for (const auto& c : cases) {
    TestApp t(c.h);
    Check got = debugCheck(kName, t.app("amelie@example.com"), quickClient());
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
    if (c.status == checkStatus::fail) {
      EXPECT_EQ(got.Fix, fix);
    }
    auto seen = t.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].host, kName);
    // Only when the first probe found nothing is the console asked for, and then without the
    // tailnet name.
    if (seen.size() == 2) {
      EXPECT_NE(seen[1].host, kName) << "the console is asked for without the tailnet name";
    }
  }
}

}  // namespace
}  // namespace connector
