/*
 * Lists the feedback items stored in the state directory, newest first, either as JSON or as
 * indented text. cmdFeedback parses the flags, reads the items and makes one new fence ID for the
 * whole run. The notice on standard error and every printed item share that fence. feedbackRecord
 * and feedbackText both fence the item's view. Each adds the screenshot path only when
 * shownScreenshot confirms a regular file is there.
 */
#include "connector/sharing/feedbackcmd.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "connector/core/fence.hpp"
#include "connector/core/wire.hpp"
#include "connector/sharing/feedback.hpp"
#include "internal/base/random.hpp"
#include "internal/base/stripcontrol.hpp"
#include "internal/base/time.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

void put(FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// The screenshot's path for readers, who open what it names: only while it names a file the
// intake could have stored, never a link or a FIFO put in its place.
std::optional<std::string> shownScreenshot(const std::string& stateDir, const Feedback& f) {
  auto path = screenshotPath(stateDir, f);
  // The check runs on each call, so each output re-tests the file on disk rather than relying on
  // the stored name.
  if (!path || !jsonfile::IsRegularFile(*path)) return std::nullopt;
  return path;
}

}  // namespace

base::Json feedbackRecord(const std::string& stateDir, const Feedback& f, const std::string& fence) {
  base::Json v = fenceGuestText(fence, feedbackView(f.toJSON()));
  if (auto path = shownScreenshot(stateDir, f)) v["screenshotPath"] = *path;
  return v;
}

std::string feedbackText(const std::string& stateDir, const Feedback& f, const std::string& fence) {
  const base::Json v = fenceGuestText(fence, feedbackView(f.toJSON()));
  // The sender chose the name, the note and the page: they reach the terminal without a control
  // or hidden formatting character that could steer it or reorder the line.
  std::string out = fmt::format("{}  {}  {} ({})  {}\n", base::formatDayTime(f.At.local()), f.App,
                                base::stripForDisplay(f.From, false), roleText(f.Role), f.ID);
  // The note is stripped with true, unlike the name and page. Its '\n' breaks are then split by
  // the loop below.
  const std::string note = base::stripForDisplay(base::textMember(v, "note"), true);
  if (!note.empty()) {
    // Each note line gets a four-space indent, so "a\nb" becomes "    a\n    b\n". When nl is
    // npos, substr takes the rest of the note. A trailing break adds a final empty indented line.
    for (size_t at = 0;;) {
      const size_t nl = note.find('\n', at);
      out += "    " + note.substr(at, nl - at) + "\n";
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  if (const std::string page = base::stripForDisplay(base::textMember(v, "pageUrl"), false); !page.empty())
    out += "    page: " + page + "\n";
  if (auto path = shownScreenshot(stateDir, f)) out += "    screenshot: " + *path + "\n";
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

  // One fence per run, shared by the notice and every item printed below.
  const std::string fence = base::newID();
  // The notice is skipped when there is nothing to fence. It is flushed so it reaches standard
  // error before any output on standard out.
  if (!items->empty()) {
    put(stderr, feedbackNotice(fence) + "\n");
    std::fflush(stderr);
  }
  // JSON mode writes the list even when it is empty. It checks both the write and the flush,
  // failing with errno's text.
  if (*json) {
    base::Json list = base::Json::array();
    for (const auto& item : *items) list.push_back(feedbackRecord(p.state, item, fence));
    const std::string text = encodeFencedJSON(list) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      return base::fail("writing the feedback: " + base::errnoText(errno));
    return {};
  }
  // Text mode prints a hint instead of nothing when there are no items.
  if (items->empty()) {
    put(stdout, "No feedback yet. People send it from an app's menu in Zantrobel: Send Feedback.\n");
    return {};
  }
  for (const auto& item : *items) put(stdout, feedbackText(p.state, item, fence));
  return {};
}

}  // namespace connector
