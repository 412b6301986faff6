#include "connector/sharing/feedbackcmd.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "connector/checks/fence.hpp"
#include "connector/core/status.hpp"
#include "connector/core/wire.hpp"
#include "connector/sharing/feedback.hpp"
#include "internal/base/random.hpp"
#include "internal/base/time.hpp"

namespace connector {

namespace {

void put(FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

base::Json feedbackRecord(const std::string& stateDir, const Feedback& f, const std::string& fence) {
  base::Json v = fenceGuestText(fence, feedbackView(f.toJSON()));
  if (auto path = screenshotPath(stateDir, f)) v["screenshotPath"] = *path;
  return v;
}

std::string feedbackText(const std::string& stateDir, const Feedback& f, const std::string& fence) {
  const base::Json v = fenceGuestText(fence, feedbackView(f.toJSON()));
  std::string out = fmt::format("{}  {}  {} ({})  {}\n", base::formatDayTime(f.At.local()), f.App, f.From, f.Role, f.ID);
  const std::string note = base::textMember(v, "note");
  if (!note.empty()) {
    for (size_t at = 0;;) {
      const size_t nl = note.find('\n', at);
      out += "    " + note.substr(at, nl - at) + "\n";
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  if (const std::string page = base::textMember(v, "pageUrl"); !page.empty()) out += "    page: " + page + "\n";
  if (auto path = screenshotPath(stateDir, f)) out += "    screenshot: " + *path + "\n";
  return out;
}

base::Status cmdFeedback(const Args& args) {
  auto f = newFlags("feedback");
  bool* json = f.fs->addBool("json", false, "machine-readable output");
  std::string* app = f.fs->addString("app", "", "only this app");
  std::int64_t* n = f.fs->addInt("n", 20, "how many, newest first (0 for all)");
  auto words = parseArgs(*f.fs, args, 0);
  if (!words) return base::fail(words.error());
  const paths p = f.values();
  auto items = readFeedback(p.state, *app, *n);
  if (!items) return base::fail(items.error());

  const std::string fence = base::newID();
  if (!items->empty()) {
    put(stderr, feedbackNotice(fence) + "\n");
    std::fflush(stderr);
  }
  if (*json) {
    base::Json list = base::Json::array();
    for (const auto& item : *items) list.push_back(feedbackRecord(p.state, item, fence));
    const std::string text = encodeFencedJSON(list) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      return base::fail("writing the feedback: " + base::errnoText(errno));
    return {};
  }
  if (items->empty()) {
    put(stdout, "No feedback yet. People send it from an app's menu in Zantrobel: Send Feedback.\n");
    return {};
  }
  for (const auto& item : *items) put(stdout, feedbackText(p.state, item, fence));
  return {};
}

}  // namespace connector
