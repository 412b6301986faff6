/*
 * Tests that the embedded guide keeps its shape and that the facts it states match the code. The
 * shape is one title, eight named sections in order, an introduction before them and only known
 * code-fence languages. The facts are the starter port range, the Linux install path, the identity
 * headers and role values, the commands it runs and the agent tools it names. split separates
 * prose from fenced samples, so the shape checks never see code.
 */
#include "connector/checks/guide.hpp"

#include <re2/re2.h>

#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/checks/cmd_new.hpp"
#include "connector/core/config.hpp"
#include "connector/serving/identity.hpp"

namespace connector {
namespace {

// The guide's lines outside its code samples, and the info words of its fences.
struct guideParts {
  std::vector<std::string> prose;
  std::vector<std::string> fences;
};

// A line whose first non-space characters are three backticks switches the code state, and fence
// lines go into neither list. The text after an opening fence is its info word, so "  ```sh" opens
// a sample and records "sh".
guideParts split(std::string_view text) {
  guideParts g;
  std::istringstream in{std::string(text)};
  bool inCode = false;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 3, "```") == 0) {
      if (!inCode) g.fences.push_back(line.substr(start + 3));
      inCode = !inCode;
      continue;
    }
    if (!inCode) g.prose.push_back(line);
  }
  // An odd number of fences leaves inCode set once the text ends.
  EXPECT_FALSE(inCode) << "a code sample isn't closed";
  return g;
}

TEST(Guide, TitleAndTheEightSectionsInOrder) {
  const auto g = split(buildingGuide());
  ASSERT_FALSE(g.prose.empty());
  EXPECT_EQ(g.prose.front(), "# Building apps for Zantrobel");
  std::vector<std::string> titles, sections;
  for (const auto& line : g.prose) {
    if (line.starts_with("# ")) titles.push_back(line);
    if (line.starts_with("## ")) sections.push_back(line.substr(3));
    // Headings of level three or deeper are rejected anywhere in the prose.
    EXPECT_FALSE(line.starts_with("###")) << line;
  }
  EXPECT_EQ(titles.size(), 1u);
  const std::vector<std::string> want = {"Don't build these", "Serve plain HTTP on 127.0.0.1", "Keep it running",
                                         "Who is calling",    "Make it feel native",           "What doesn't work",
                                         "The loop",          "Steps only the person can do"};
  EXPECT_EQ(sections, want);
  // The introduction stands before the first section.
  const auto first = std::find(g.prose.begin(), g.prose.end(), "## " + want[0]);
  // Counts the non-empty prose lines before the first section heading, and more than five are
  // required.
  EXPECT_GT(std::count_if(g.prose.begin(), first, [](const std::string& l) { return !l.empty(); }), 5);
  // An opening fence with no info word records an empty string, so it fails here.
  for (const auto& f : g.fences) EXPECT_TRUE(f == "sh" || f == "js" || f == "html" || f == "css") << f;
}

TEST(Guide, FactsAgreeWithTheCode) {
  const std::string_view text = buildingGuide();
  const auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  EXPECT_TRUE(has(fmt::format("from {} to {}", starterPortFirst, starterPortFirst + starterPortCount - 1)));

  // The Linux path: the executable sits in "bin" under the default state directory.
  const std::string state = defaultStateDir();
  const char* home = std::getenv("HOME");
  // This runs only when XDG_STATE_HOME is unset and the state directory lies under HOME, because
  // only then can the guide write it with "~". For HOME /home/a and a state directory /home/a/s,
  // it expects `~/s/bin/zantrobel`.
  if (std::getenv("XDG_STATE_HOME") == nullptr && home != nullptr && state.starts_with(home)) {
    EXPECT_TRUE(has("`~" + state.substr(std::string_view(home).size()) + "/bin/zantrobel`"));
  }

  // The identity headers as the front door sets them, with the roles' values.
  caller owner;
  owner.Login = "ann@example.com";
  owner.Role = Role::owner;
  httpx::Header h;
  applyIdentity(h, owner);
  int named = 0;
  for (const auto& [name, value] : h.fields()) {
    if (!name.starts_with("Zantrobel-")) continue;
    ++named;
    EXPECT_TRUE(has("| `" + name + "` |")) << name;
  }
  // Exactly three headers with the Zantrobel- prefix are set for an owner, and each one must
  // appear as a table cell in the guide.
  EXPECT_EQ(named, 3);
  EXPECT_TRUE(has(fmt::format("| `Zantrobel-Role` | `{}` | `{}` |", roleText(Role::owner), roleText(Role::guest))));

  // Every command the guide runs is in the command table, and it names each of the agent tools.
  std::set<std::string> commands;
  re2::StringPiece in(text.data(), text.size());
  std::string word;
  while (RE2::FindAndConsume(&in, R"(\bzantrobel ([a-z][a-z-]*))", &word)) commands.insert(word);
  EXPECT_GE(commands.size(), 12u);
  for (const auto& c : commands) EXPECT_FALSE(commandUsage(c).empty()) << "zantrobel " << c;
  for (const char* tool :
       {"guide", "status", "doctor", "check_app", "publish", "unpublish", "feedback_list", "logs", "restart_app"})
    EXPECT_TRUE(has(fmt::format("agent tool \"{}\"", tool))) << tool;

  // The running example.
  EXPECT_TRUE(has("zantrobel publish --port 4317 --name \"Recipes\" --run 'npm start' --dir ~/src/recipes"));
}

}  // namespace
}  // namespace connector
