/*
 * Tests the command-line helpers. shellQuote is checked against a table of inputs and expected
 * outputs, pathFlags against the default paths and changed ones. zantrobelCommandFor runs on real
 * executable files and a symbolic link in a temporary folder, and the republish and runNote texts
 * are checked too.
 */
#include "connector/core/cmdline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "internal/base/path.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

TEST(ShellQuote, DoubleQuotesUnlessTheShellWouldExpand) {
  // Only texts with one of ", \, $, a backquote or ! get single quotes; even the empty text is
  // double-quoted.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann/My Apps/config.json", "\"/home/ann/My Apps/config.json\""},
      {"it's", "\"it's\""},
      {"", "\"\""},
      {"$HOME/x", "'$HOME/x'"},
      {"a`b`", "'a`b`'"},
      {"wow!", "'wow!'"},
      {"back\\slash", "'back\\slash'"},
      {"say \"hi\" it's", "'say \"hi\" it'\\''s'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shellQuote(in), want) << in;
}

TEST(PathFlags, OnlyWhatDiffersFromTheDefaults) {
  const std::string config = defaultConfigPath(), state = defaultStateDir();
  EXPECT_EQ(pathFlags(paths{config, state}), "");
  // Compared once cleaned.
  EXPECT_EQ(pathFlags(paths{config + "/../" + base::baseName(config), state + "/"}), "");
  // "/tmp/c.json" has no expanding character and is double-quoted; "/tmp/$s" below holds a dollar
  // and is single-quoted.
  EXPECT_EQ(pathFlags(paths{"/tmp/c.json", state}), " --config \"/tmp/c.json\"");
  EXPECT_EQ(pathFlags(paths{config, "/tmp/$s"}), " --state '/tmp/$s'");
  EXPECT_EQ(pathFlags(paths{"/tmp/c.json", "/tmp/s"}), " --config \"/tmp/c.json\" --state \"/tmp/s\"");
}

TEST(ZantrobelCommand, TheNameOnlyWhenTheSearchPathFindsThisFile) {
  base::TestDir dir;
  const std::string bin = dir / "bin", other = dir / "other";
  ::mkdir(bin.c_str(), 0700);
  ::mkdir(other.c_str(), 0700);
  const std::string exe = bin + "/zantrobel";
  // A script stub is enough: lookPath checks only for a regular file with an execute bit, and
  // sameFile checks only device and inode.
  std::ofstream(exe) << "#!/bin/sh\n";
  ::chmod(exe.c_str(), 0700);
  const std::string copy = other + "/zantrobel";
  std::ofstream(copy) << "#!/bin/sh\n";
  ::chmod(copy.c_str(), 0700);
  const std::string link = dir / "link";
  ::mkdir(link.c_str(), 0700);
  ASSERT_EQ(::symlink(exe.c_str(), (link + "/zantrobel").c_str()), 0);

  // The missing folder is passed over because stat fails, and bin then holds exe itself.
  EXPECT_EQ(zantrobelCommandFor(exe, "/nonexistent:" + bin), "zantrobel");
  EXPECT_EQ(zantrobelCommandFor(exe, link), "zantrobel");  // the same file through a link
  // Another file of that name comes first: the path it is.
  EXPECT_EQ(zantrobelCommandFor(exe, other + ":" + bin), "\"" + exe + "\"");
  EXPECT_EQ(zantrobelCommandFor(exe, ""), "\"" + exe + "\"");
  // A relative folder names whatever the current folder holds: passed over.
  EXPECT_EQ(zantrobelCommandFor(exe, "."), "\"" + exe + "\"");
  // An empty exe stands for a running executable that couldn't be read: the bare name comes back
  // without any search.
  EXPECT_EQ(zantrobelCommandFor("", other), "zantrobel");
}

TEST(Republish, TheCommandWordPathFlagsAndSlug) {
  const paths p{"/tmp/c.json", defaultStateDir()};
  const std::string line = republish(p, "notes");
  // Only the tail is checked, since the command word depends on where the test binary lives and on
  // PATH.
  EXPECT_TRUE(line.ends_with(" publish --config \"/tmp/c.json\" --slug notes")) << line;
  EXPECT_EQ(runNote(p, "notes"),
            "To have the connector start the app and keep it running, the person, or an agent through its shell where "
            "the person approves the command, runs this in a terminal, with the app's folder for <folder> and the "
            "command that starts it for <command>: " +
                line + " --dir '<folder>' --run '<command>'");
}

}  // namespace
}  // namespace connector
