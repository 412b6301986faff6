/*
 * Unit tests for the starter generator behind `new`: the port a slug starts from, the Node version
 * gate, how the app's name is escaped for each file type and put into templates, the publish
 * command shown to the user, the drawn icon and its PNG encoding, and finally writeStarter, which
 * ties these together on disk. The later tests read back the written files and decode the PNGs
 * with libspng, so they check what lands on disk rather than internals. A missing library is
 * injected as missingSpng to show that writeStarter checks it before writing anything.
 */
#include "connector/checks/cmd_new.hpp"

#include <spng.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "connector/checks/png_testing.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

// Reads the whole file as bytes. A file that can't be opened reads as an empty string, so the find
// checks on it then fail instead of the test stopping.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Keeps only the permission, set-id and sticky bits, so the file type bits don't enter the
// comparisons. A failed stat is reported, and the zeroed struct then gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The cases pin the search order. The slug's own port 23960 comes first, then each next port
// upward, skipping ports in the taken set (configured apps) and ports that free reports busy. In
// the wrap case every port from 23960 to 29999 is busy, so the search goes on at 20000, which is
// free. When no port is free at all, the slug's own port is returned anyway.
TEST(StarterPort, FromTheSlugOnwardsPastTakenAndBusyPorts) {
  // FNV-1a of "shopping-list" is 3351443960.
  ASSERT_EQ(fnv1a("shopping-list"), 3351443960u);
  const auto allFree = [](int) { return true; };
  struct Case {
    std::string what;
    std::set<int> taken;
    std::function<bool(int)> free;
    int want;
  };
  const Case cases[] = {
      {"its own port", {}, allFree, 23960},
      {"a configured app's port, even with nothing listening", {23960}, allFree, 23961},
      {"a port something listens on", {}, [](int p) { return p != 23960 && p != 23961; }, 23962},
      {"wraps from 29999 to 20000", {}, [](int p) { return p < 23960; }, 20000},
      {"past both kinds", {23961}, [](int p) { return p != 23960; }, 23962},
      {"none free: its own port", {}, [](int) { return false; }, 23960},
  };
  for (const auto& c : cases) EXPECT_EQ(starterPort("shopping-list", c.taken, c.free), c.want) << c.what;
  // The same slug, the same port.
  EXPECT_EQ(starterPort("shopping-list", {}, allFree), starterPort("shopping-list", {}, allFree));
  // A different slug must land elsewhere, so the port isn't a constant.
  EXPECT_NE(starterPort("recipes", {}, allFree), 23960);
}

// nodeTooOld returns the version it read, without a leading "v" or trailing newline, only when it
// is older than 22.13. Newer versions and output it can't read as a version give "", so they pass.
// "v22" and "v.22.1" count as unreadable, while "22.13" with only two components is read and
// passes.
TEST(NodeVersion, OlderThan2213IsNamedAndAnythingUnreadablePasses) {
  const std::pair<std::string, std::string> cases[] = {
      {"v22.12.0\n", "22.12.0"},
      {"v18.20.4", "18.20.4"},
      {"21.99.9", "21.99.9"},
      {"v9.1.0", "9.1.0"},
      {"v22.13.0", ""},
      {"22.13", ""},
      {"v23.0.0", ""},
      {"v100.0.0", ""},
      {"garbage", ""},
      {"", ""},
      {"v22", ""},
      {"v.22.1", ""},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(nodeTooOld(out), want) << out;
}

TEST(NameForm, EscapedAsEachFileNeeds) {
  const std::string name = "Tom & Jerry's <\"Best\"> List";
  struct Case {
    std::string ext;
    bool replaced;
    std::string want;
  };
  const Case cases[] = {
      {".html", true, "Tom &amp; Jerry&#39;s &lt;&#34;Best&#34;&gt; List"},
      {".md", true, name},
      {".json", true, "Tom \\u0026 Jerry's \\u003c\\\"Best\\\"\\u003e List"},
      {".webmanifest", true, "Tom \\u0026 Jerry's \\u003c\\\"Best\\\"\\u003e List"},
      {".js", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(nameForm(c.ext, name, got), c.replaced) << c.ext;
    if (c.replaced) {
      EXPECT_EQ(got, c.want) << c.ext;
    }
  }
}

// The {{slug}} and the unclosed {{port} inside the name's value stay as typed, because inserted
// text isn't scanned again. An unknown {{other}} and a trailing unterminated {{ are left in place
// too.
TEST(FillPlaceholders, OnePassSoReplacedTextStaysAsTyped) {
  const std::vector<placeholder> values = {
      {"{{name}}", "My {{slug}} {{port}"}, {"{{slug}}", "my-slug"}, {"{{port}}", "1"}};
  EXPECT_EQ(fillPlaceholders("<{{name}}> {{slug}}:{{port}} {{other}} {{", values),
            "<My {{slug}} {{port}> my-slug:1 {{other}} {{");
}

// The name is quoted for a shell and the slug is left out. "Shopping List" gets double quotes, but
// "Bob's $5 List" gets single quotes with its apostrophe written as '\'', so the shell doesn't
// expand the $. The executable path and the extra state flag go in verbatim, the flag right after
// "publish".
TEST(PublishCommand, TheNameShellQuotedAndNoSlug) {
  EXPECT_EQ(publishCommand("zantrobel", "Shopping List", "shopping-list", 23960, ""),
            "zantrobel publish --port 23960 --name \"Shopping List\" --run 'npm start'");
  EXPECT_EQ(publishCommand("'/opt/x!/zantrobel'", "Bob's $5 List", "bob-s-5-list", 20001, " --state \"/tmp/s\""),
            "'/opt/x!/zantrobel' publish --state \"/tmp/s\" --port 20001 --name 'Bob'\\''s $5 List' --run 'npm start'");
}

TEST(StarterIcon, KnownPixels) {
  const image big = starterIcon(512, "#0b7a75");
  ASSERT_EQ(big.width, 512);
  ASSERT_EQ(big.rgba.size(), 512u * 512 * 4);
  // Reads pixel (x, y) from the row-major RGBA buffer. For (161, 169) at width 512 the offset is
  // (169 * 512 + 161) * 4 = 346756.
  auto px = [](const image& img, int x, int y) {
    const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Alpha 255 in both colours means every probed pixel, background included, is fully opaque.
  const std::array<int, 4> accent = {0x0b, 0x7a, 0x75, 255}, white = {255, 255, 255, 255};
  EXPECT_EQ(px(big, 0, 0), accent) << "background";
  EXPECT_EQ(px(big, 511, 511), accent) << "background";
  EXPECT_EQ(px(big, 161, 169), white) << "the first row's filled dot";
  EXPECT_EQ(px(big, 161, 256), accent) << "the hole of the second row's ring";
  EXPECT_EQ(px(big, 161, 256 - 23), white) << "the second row's ring";
  EXPECT_EQ(px(big, 300, 343), white) << "the third row's bar";
  EXPECT_EQ(px(big, 300, 300), accent) << "between two bars";

  // At 50 px the top edge of the middle bar (y 0.47) splits pixel row 23 in half: 8 of its 16
  // samples hit, and 122 + 133 / 2 = 188.5 rounds away from zero.
  const image small = starterIcon(50, "#0b7a75");
  EXPECT_EQ(px(small, 29, 23), (std::array<int, 4>{133, 189, 186, 255}));
}

// Round trip: the encoded bytes must decode with libspng to the same 180 by 180 size and exactly
// the same RGBA bytes, so the encoding loses nothing.
TEST(EncodePNG, DecodesToTheSamePixels) {
  const image img = starterIcon(180, "#b8306a");
  auto png = encodePNG(img);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(ctx, png->data(), png->size()), 0);
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 180u);
  EXPECT_EQ(ihdr.height, 180u);
  std::vector<uint8_t> out(img.rgba.size());
  ASSERT_EQ(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(out, img.rgba);
}

// The name holds HTML and JSON specials and a literal {{slug}}, which must reach every file as
// typed. The parent "apps" folder doesn't exist yet, so writeStarter also has to create it.
TEST(WriteStarter, FillsEveryFileAndDrawsTheIcons) {
  base::TestDir tmp;
  const std::string dir = tmp / "apps/tom-jerry-s-best-list";
  const std::string name = "Tom & Jerry's <\"Best\"> {{slug}} List";
  ASSERT_TRUE(writeStarter(dir, name, "tom-jerry-s-best-list", 24242));

  const std::string html = readFile(dir + "/public/index.html");
  EXPECT_NE(html.find("<title>Tom &amp; Jerry&#39;s &lt;&#34;Best&#34;&gt; {{slug}} List</title>"), std::string::npos);
  EXPECT_NE(readFile(dir + "/public/manifest.webmanifest")
                .find("\"name\": \"Tom \\u0026 Jerry's \\u003c\\\"Best\\\"\\u003e {{slug}} List\""),
            std::string::npos);
  const std::string readme = readFile(dir + "/README.md");
  // The README heading takes the name raw, while its publish command takes it in single quotes.
  EXPECT_TRUE(readme.starts_with("# " + name + "\n"));
  EXPECT_NE(readme.find("http://127.0.0.1:24242/"), std::string::npos);
  EXPECT_NE(readme.find(
                "zantrobel publish --port 24242 --name 'Tom & Jerry'\\''s <\"Best\"> {{slug}} List' --run 'npm start'"),
            std::string::npos);
  EXPECT_NE(readme.find("zantrobel check tom-jerry-s-best-list"), std::string::npos);
  EXPECT_NE(readFile(dir + "/package.json").find("\"name\": \"tom-jerry-s-best-list\""), std::string::npos);
  EXPECT_NE(readFile(dir + "/server.js").find("process.env.PORT || 24242"), std::string::npos);
  // The stylesheet must carry both colours that starterAccent derives from the slug.
  const accentPair pair = starterAccent("tom-jerry-s-best-list");
  const std::string css = readFile(dir + "/public/styles.css");
  EXPECT_NE(css.find(std::string("--accent: ") + std::string(pair.accent) + ";"), std::string::npos);
  EXPECT_NE(css.find(std::string("--accent: ") + std::string(pair.accentDark) + ";"), std::string::npos);
  EXPECT_EQ(readFile(dir + "/.gitignore"), "data/\nnode_modules/\n");
  // No {{port}} or {{accent placeholder may survive in any of the text files.
  for (const char* f : {"README.md", "server.js", "public/app.js", "public/styles.css", "public/index.html"}) {
    const std::string text = readFile(dir + "/" + f);
    EXPECT_EQ(text.find("{{port}}"), std::string::npos) << f;
    EXPECT_EQ(text.find("{{accent"), std::string::npos) << f;
  }

  // Each icon is checked only by its PNG header's size and its file mode. The EncodePNG test
  // covers the pixels.
  for (const auto& [file, size] : {std::pair{"icon-512.png", 512u}, std::pair{"apple-touch-icon.png", 180u}}) {
    const std::string png = readFile(dir + "/public/" + file);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0) << file;
    EXPECT_EQ(ihdr.width, size) << file;
    EXPECT_EQ(ihdr.height, size) << file;
    spng_ctx_free(ctx);
    EXPECT_EQ(modeOf(dir + "/public/" + file), 0644u) << file;
  }
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(dir + "/public"), 0755u);
  EXPECT_EQ(modeOf(dir + "/server.js"), 0644u);
}

// An existing empty folder is used as is. Any entry, even a hidden one, makes writeStarter refuse
// before writing, as the absent public folder shows. A path that is a regular file fails when it
// is opened as a directory.
TEST(WriteStarter, AnEmptyFolderIsFilledAndAnyEntryRefuses) {
  base::TestDir tmp;
  const std::string empty = tmp / "empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  EXPECT_TRUE(writeStarter(empty, "Empty", "empty", 20000));
  EXPECT_TRUE(isDir(empty + "/public"));

  const std::string hidden = tmp / "hidden";
  ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
  std::ofstream(hidden + "/.keep") << "";
  auto s = writeStarter(hidden, "Hidden", "hidden", 20000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            hidden + " already exists and isn't empty: choose another name, or another folder with --dir");
  EXPECT_FALSE(isDir(hidden + "/public"));

  const std::string file = tmp / "file";
  std::ofstream(file) << "x";
  s = writeStarter(file, "File", "file", 20000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + file + ": not a directory");
}

TEST(WriteStarter, WithoutLibspngNothingIsWritten) {
  // The icons come last: found missing only then, the library would leave a starter without them.
  base::TestDir tmp;
  const std::string empty = tmp / "empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  // With missingSpng passed, writeStarter fails with the library's error plus an install hint.
  // This holds both for a folder it would have to create and for an existing empty one.
  for (const std::string& dir : {tmp / "apps/notes", empty}) {
    auto s = writeStarter(dir, "Notes", "notes", 20000, missingSpng);
    ASSERT_FALSE(s) << dir;
    EXPECT_EQ(s.error().message(), missingSpngError + "; install it with `sudo apt install libspng0`") << dir;
  }
  // Nothing was created: there is no apps folder, and the empty folder still exists and, since
  // rmdir succeeds on it, is still empty.
  EXPECT_FALSE(isDir(tmp / "apps"));
  EXPECT_TRUE(isDir(empty));
  EXPECT_EQ(::rmdir(empty.c_str()), 0) << "the folder that was empty isn't any more";
}

}  // namespace
}  // namespace connector
