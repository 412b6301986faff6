#pragma once
// Planner fixtures for the tests: one file per case in testdata/<dir>/*.txtar, sections opened
// by lines "-- name --":
//   config   JSON: "owner", "apps", "remove", "tagOwner", "port", "adminPort", and "devices"
//            (each "name", "tags", "routes")
//   policy   the current text, byte for byte
//   want     the proposed text; without it (and without an error) the plan changes nothing
//   changes, notes, exposed   one sentence a line; a missing section means none
//   refusal  the text of the Refusal the plan ends with; error: that of a plain error
// The last line break of a section belongs to the text, except for the refusal and the error.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/policy/plan.hpp"

namespace policy::testing {

struct planCase {
  std::string name;
  std::map<std::string, std::string> sections;
  Config cfg;
  std::vector<Device> devices;

  bool has(const std::string& s) const { return sections.contains(s); }
  const std::string& at(const std::string& s) const { return sections.at(s); }
  // A section's lines.
  std::vector<std::string> lines(const std::string& s) const {
    std::vector<std::string> out;
    if (!has(s)) return out;
    std::istringstream in(at(s));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string trimmed(const std::string& s) const {
    std::string t = at(s);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
};

inline std::map<std::string, std::string> readTxtar(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string* cur = nullptr;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line = std::string_view(text).substr(at, end - at);
    std::string_view bare = line;
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    if (bare.starts_with("-- ") && bare.ends_with(" --") && bare.size() > 6) {
      cur = &out[std::string(bare.substr(3, bare.size() - 6))];
    } else if (cur != nullptr) {
      cur->append(line);
    }
    at = end;
  }
  return out;
}

inline std::vector<std::string> strings(const base::Json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key))
    for (const auto& e : j.at(key)) out.push_back(e.get<std::string>());
  return out;
}

inline planCase readCase(const std::filesystem::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  planCase c;
  c.name = file.filename().string();
  c.sections = readTxtar(s.str());
  if (c.has("config")) {
    auto j = base::parseJSON(c.at("config"));
    EXPECT_TRUE(j) << c.name << ": " << (j ? "" : j.error().message());
    if (j) {
      c.cfg.Owner = j->value("owner", "");
      c.cfg.TagOwner = j->value("tagOwner", "");
      c.cfg.Port = j->value("port", 0);
      c.cfg.AdminPort = j->value("adminPort", 0);
      c.cfg.Apps = strings(*j, "apps");
      c.cfg.Remove = strings(*j, "remove");
      if (j->contains("devices"))
        for (const auto& d : j->at("devices"))
          c.devices.push_back({d.value("name", ""), strings(d, "tags"), strings(d, "routes")});
    }
  }
  return c;
}

// Every case of testdata/<dir>, in name order.
inline std::vector<planCase> planCases(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(POLICY_TESTDATA) + "/" + dir))
    if (e.path().extension() == ".txtar") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<planCase> out;
  for (const auto& f : files) out.push_back(readCase(f));
  EXPECT_FALSE(out.empty()) << "no cases in " << dir;
  return out;
}

// Plans the case and compares everything it states; a proposal must plan again unchanged.
inline void checkCase(const planCase& c) {
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(c.has("policy"));
  const std::string& current = c.at("policy");
  Planned p = Plan(current, c.devices, c.cfg);
  EXPECT_EQ(p.report.Changes, c.lines("changes"));
  EXPECT_EQ(p.report.Notes, c.lines("notes"));
  EXPECT_EQ(p.report.Exposed, c.lines("exposed"));
  if (c.has("refusal") || c.has("error")) {
    ASSERT_TRUE(p.error) << "proposed:\n" << p.text;
    const bool refusal = base::as<Refusal>(*p.error) != nullptr;
    EXPECT_EQ(refusal, c.has("refusal"));
    EXPECT_EQ(p.error->message(), c.trimmed(c.has("refusal") ? "refusal" : "error"));
    EXPECT_EQ(p.text, "");
    EXPECT_EQ(p.diff, "");
    return;
  }
  ASSERT_FALSE(p.error) << p.error->message();
  const std::string want = c.has("want") ? c.at("want") : current;
  EXPECT_EQ(p.text, want);
  EXPECT_EQ(p.report.Changed(), want != current);
  EXPECT_EQ(p.diff.empty(), want == current);
  Planned again = Plan(p.text, c.devices, c.cfg);
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_EQ(again.text, p.text);
  EXPECT_EQ(again.report.Changes, std::vector<std::string>{});
}

}  // namespace policy::testing
