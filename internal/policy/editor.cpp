#include "internal/policy/editor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"

namespace policy {
namespace {

using hujson::Value;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool onlySpace(std::string_view s) { return std::all_of(s.begin(), s.end(), isSpace); }

// The offset where the line holding offset begins.
size_t lineStart(std::string_view b, size_t offset) {
  if (offset == 0) return 0;
  size_t nl = b.rfind('\n', offset - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::vector<span> spansOf(const Value& v) {
  std::vector<span> out;
  for (const hujson::Member& m : v.members) out.push_back({m.name.start, m.value.end});
  for (const Value& e : v.elements) out.push_back({e.start, e.end});
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s, at);
  return out;
}

}  // namespace

size_t skipExtra(std::string_view b, size_t i) {
  const size_t n = b.size();
  while (i < n) {
    if (isSpace(b[i])) {
      ++i;
    } else if (b[i] == '/' && i + 1 < n && b[i + 1] == '/') {
      size_t nl = b.find('\n', i);
      i = nl == std::string_view::npos ? n : nl;
    } else if (b[i] == '/' && i + 1 < n && b[i + 1] == '*') {
      size_t close = b.find("*/", i + 2);
      if (close == std::string_view::npos) return n;
      i = close + 2;
    } else {
      break;
    }
  }
  return std::min(i, n);
}

size_t afterTrailingComment(std::string_view b, size_t i) {
  const size_t n = b.size();
  size_t j = i;
  while (j < n && isBlank(b[j])) ++j;
  if (n - j < 2 || b[j] != '/') return i;
  if (b[j + 1] == '/') {
    size_t nl = b.find('\n', j);
    return nl == std::string_view::npos ? n : nl;
  }
  if (b[j + 1] != '*') return i;
  size_t close = b.find("*/", j + 2);
  if (close == std::string_view::npos || b.substr(j, close - j).find('\n') != std::string_view::npos) return i;
  size_t k = close + 2;
  while (k < n && isBlank(b[k])) ++k;
  return k == n || b[k] == '\n' || b[k] == '\r' ? k : i;
}

size_t restOfLine(std::string_view b, size_t i) {
  const size_t n = b.size();
  size_t j = i;
  while (j < n && (b[j] == ' ' || b[j] == '\t' || b[j] == '\r')) ++j;
  if (j + 1 < n && b[j] == '/' && b[j + 1] == '/') {
    size_t nl = b.find('\n', j);
    j = nl == std::string_view::npos ? n : nl;
  }
  return j < n && b[j] == '\n' ? j + 1 : i;
}

std::pair<std::string, bool> lineIndent(std::string_view b, size_t offset) {
  offset = std::min(offset, b.size());
  size_t start = lineStart(b, offset), j = start;
  while (j < offset && isBlank(b[j])) ++j;
  return {std::string(b.substr(start, j - start)), j == offset};
}

size_t layout::commentLineStart(size_t offset) const {
  size_t start = lineStart(src, std::min(offset, src.size()));
  if (start == 0) return 0;
  size_t above = lineStart(src, start - 1);
  std::string_view line = trimSpace(std::string_view(src).substr(above, start - 1 - above));
  return line.starts_with(zantrobelMarker) ? above : start;
}

layout newLayout(std::string_view src, const Value& root) {
  layout l;
  l.src = std::string(src);
  l.multiline = trimSpace(src).find('\n') != std::string_view::npos || !root.isObject() || root.members.empty();
  l.unit = "\t";
  if (root.isObject() && !root.members.empty()) {
    auto [ind, own] = lineIndent(src, root.members.front().name.start);
    if (own && !ind.empty()) l.unit = ind;
  }
  int with = 0, without = 0;
  hujson::walk(root, [&](const Value& v) {
    if (v.itemCount() == 0 || src.substr(v.start, v.end - v.start).find('\n') == std::string_view::npos) return true;
    size_t lastEnd = v.isObject() ? v.members.back().value.end : v.elements.back().end;
    size_t at = skipExtra(src, lastEnd);
    (at < src.size() && src[at] == ',' ? with : without)++;
    return true;
  });
  l.trailing = with > 0 || without == 0;
  return l;
}

std::string layout::lines(std::string_view ind, const std::vector<item>& items, bool trailing) const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].comment.empty()) fmt::format_to(std::back_inserter(out), "\n{}{}", ind, items[i].comment);
    fmt::format_to(std::back_inserter(out), "\n{}{}", ind, items[i].text);
    if (i + 1 < items.size() || trailing) out += ',';
  }
  return out;
}

item layout::tagOwnersMember(const std::vector<item>& entries) const {
  return {"// Zantrobel: tags for shared app nodes and the guests invited to them (zantrobel setup-sharing).",
          "\"tagOwners\": {" + lines(unit + unit, entries, trailing) + "\n" + unit + "}"};
}

item layout::sectionMember(std::string_view section, const std::vector<item>& rules) const {
  return {"", base::quote(section) + ": [" + lines(unit + unit, rules, trailing) + "\n" + unit + "]"};
}

std::string stripComments(std::string_view s) {
  std::string out;
  bool first = true;
  while (true) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!trimSpace(line).starts_with("//")) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string inlineItems(const std::vector<item>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string once;
    bool inSpace = false;
    for (char c : stripComments(items[i].text)) {
      if (!isSpace(c))
        once += c;
      else if (!inSpace)
        once += ' ';
      inSpace = isSpace(c);
    }
    once = replaceAll(replaceAll(std::move(once), ", }", " }"), ", ]", " ]");
    if (i > 0) out += ", ";
    out += once;
  }
  return out;
}

std::vector<edit> layout::appendTo(const Value& v, const std::vector<item>& items) const {
  if (v.isLiteral() || items.empty()) return {};
  std::vector<span> spans = spansOf(v);
  if (!spans.empty()) {
    const size_t lastStart = spans.back().start, lastEnd = spans.back().end;
    const size_t at = skipExtra(src, lastEnd);
    const bool hadComma = at < src.size() && src[at] == ',';
    auto [ind, ownLine] = lineIndent(src, lastStart);
    size_t pos = hadComma ? at + 1 : lastEnd;
    if (ownLine && multiline) {
      std::vector<edit> out;
      size_t moved = afterTrailingComment(src, pos);
      std::string prefix;
      if (!hadComma) {
        // The comma goes right after the item, before the comment that follows it.
        if (moved == pos)
          prefix = ",";
        else
          out.push_back({lastEnd, 0, ","});
      }
      out.push_back({moved, 0, prefix + lines(ind, items, hadComma)});
      return out;
    }
    if (hadComma) return {{at + 1, 0, " " + inlineItems(items) + ","}};
    return {{lastEnd, 0, ", " + inlineItems(items)}};
  }
  const size_t open = v.start, closing = v.end - 1;
  const size_t innerLen = closing - (open + 1);
  if (!multiline) return {{open + 1, innerLen, inlineItems(items)}};
  const std::string parentIndent = lineIndent(src, open).first;
  std::string text = lines(parentIndent + unit, items, trailing);
  if (!onlySpace(std::string_view(src).substr(open + 1, innerLen))) {
    // Comments inside: the items follow them, and the closing bracket's line stays as it is.
    size_t p = closing;
    while (p > open + 1 && isSpace(src[p - 1])) --p;
    return {{p, 0, std::move(text)}};
  }
  return {{open + 1, innerLen, text + "\n" + parentIndent}};
}

std::vector<edit> layout::insertRootMembers(const Value& root, const std::vector<item>& members) const {
  if (!root.isObject() || members.empty()) return {};
  size_t at = root.start + 1;
  if (multiline && !root.members.empty()) {
    auto [ind, own] = lineIndent(src, root.members.front().name.start);
    if (own) return {{afterTrailingComment(src, at), 0, lines(ind, members, true) + "\n"}};
    return {{at, 0, inlineItems(members) + ", "}};
  }
  if (multiline) {
    std::string text = lines(unit, members, trailing) + "\n";
    const size_t closing = root.end - 1;
    if (!onlySpace(std::string_view(src).substr(at, closing - at))) return {{closing, 0, std::move(text)}};
    return {{at, closing - at, std::move(text)}};
  }
  return {{at, 0, inlineItems(members) + (root.members.empty() ? "" : ", ")}};
}

namespace {

// A comment between two items of a run being deleted that stays: its offsets, without a line
// break that ends it.
struct keptComment {
  size_t start = 0;
  size_t end = 0;
  bool lineComment = false;  // "//", which needs a line break after it
};

// The comments in the gaps between the items first..last of spans that are not the connector's:
// on lines of their own (ownLine), a "//" comment after an item's comma on that item's line goes
// with it, as for a single item, and so does the connector's comment line above the next item.
std::vector<keptComment> keptBetween(const layout& l, const std::vector<span>& spans, int first, int last,
                                     bool ownLine) {
  std::string_view b = l.src;
  std::vector<keptComment> out;
  for (int k = first; k < last; ++k) {
    const size_t next = spans[k + 1].start;
    const size_t nextLine = lineStart(b, next), zantrobelLine = l.commentLineStart(next);
    for (size_t i = spans[k].end; i < next;) {
      if (isSpace(b[i]) || b[i] == ',') {
        ++i;
        continue;
      }
      if (b[i] != '/' || i + 1 >= next) break;  // nothing else lies between two items
      keptComment c{i, 0, b[i + 1] == '/'};
      if (c.lineComment) {
        c.end = std::min(b.find('\n', i), next);
        i = c.end;
        while (c.end > c.start && b[c.end - 1] == '\r') --c.end;
      } else {
        size_t close = b.find("*/", i + 2);
        if (close == std::string_view::npos || close + 2 > next) break;
        c.end = i = close + 2;
      }
      if (ownLine && c.lineComment) {
        const bool trailsItem = b.substr(spans[k].end, c.start - spans[k].end).find('\n') == std::string_view::npos;
        const bool connectors = zantrobelLine < nextLine && c.start >= zantrobelLine && c.start < nextLine;
        if (trailsItem || connectors) continue;
      }
      out.push_back(c);
    }
  }
  return out;
}

// Whether the line that the line break at nl ends closes with a "//" comment. Only white space
// and comments stand between from and nl.
bool endsInLineComment(std::string_view b, size_t from, size_t nl) {
  for (size_t i = from; i < nl;) {
    if (isSpace(b[i])) {
      ++i;
    } else if (b.substr(i, 2) == "//") {
      const size_t end = b.find('\n', i);
      if (end == nl) return true;
      if (end == std::string_view::npos || end > nl) return false;
      i = end;
    } else if (b.substr(i, 2) == "/*") {
      const size_t close = b.find("*/", i + 2);
      if (close == std::string_view::npos || close + 2 > nl) return false;
      i = close + 2;
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace

std::vector<edit> layout::deleteElements(const Value& v, const std::set<int>& del) const {
  if (v.isLiteral()) return {};
  const std::vector<span> spans = spansOf(v);
  const int count = static_cast<int>(spans.size());
  const std::string eol = src.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<edit> out;
  for (auto it = del.lower_bound(0); it != del.end() && *it < count;) {
    const int firstIdx = *it;
    int lastIdx = firstIdx;
    for (++it; it != del.end() && *it == lastIdx + 1 && *it < count; ++it) ++lastIdx;
    const span first = spans[firstIdx], last = spans[lastIdx];
    const bool ownLine = multiline && lineIndent(src, first.start).second;
    // The run is deleted from its first to its last item as one edit; the person's comments
    // between its items are written back in its place, each on a line of its own when the items
    // were, so that the commas around the run are handled once for the whole run.
    const std::vector<keptComment> kept = keptBetween(*this, spans, firstIdx, lastIdx, ownLine);
    std::vector<std::string> pieces;
    const std::string firstIndent = lineIndent(src, first.start).first;
    for (const keptComment& c : kept) {
      std::string_view text = std::string_view(src).substr(c.start, c.end - c.start);
      if (ownLine) {
        auto [ind, begins] = lineIndent(src, c.start);
        pieces.push_back((begins ? ind : firstIndent) + std::string(text));
      } else if (c.lineComment) {
        // A line comment must end its line: the text after it goes on the next.
        pieces.push_back(std::string(text) + eol + lineIndent(src, spans[lastIdx].start).first);
      } else {
        pieces.push_back(std::string(text) + " ");
      }
    }
    // The kept comments as the text that replaces a run, each one's line break before it when the
    // deleted bytes begin with the line break before the run, else after it.
    auto keptText = [&](bool lineBreakBefore) {
      std::string t;
      for (const std::string& p : pieces) {
        if (!ownLine)
          t += p;
        else if (lineBreakBefore)
          t += (t.empty() ? "\n" : eol) + p;
        else
          t += p + eol;
      }
      return t;
    };
    // A run that ends its object or list is deleted from the line break in front of it, so what
    // follows its last item on that line, the closing bracket, joins the line above. When that
    // line (or the last comment kept in the run's place) ends in a "//" comment, the bracket
    // would be commented out: it gets a line of its own instead, at the opening line's
    // indentation. A trailing "//" comment of the last item may join the line above as it is.
    // after is where the white space and comments before the run begin, lineBreak the line break
    // the deletion starts at.
    auto closingLine = [&](size_t after, size_t lineBreak) -> std::string {
      if (restOfLine(src, last.end) != last.end) return "";
      const bool commentBefore = kept.empty() ? endsInLineComment(src, after, lineBreak) : kept.back().lineComment;
      if (!commentBefore) return "";
      return (kept.empty() ? std::string("\n") : eol) + lineIndent(src, v.start).first;
    };
    size_t to = skipExtra(src, last.end);
    if (to < src.size() && src[to] == ',') {
      size_t from;
      if (ownLine) {
        from = commentLineStart(first.start);
        to = restOfLine(src, to + 1);
        // The run was the first content of its object or list: the empty line after it goes too,
        // as insertRootMembers puts one there; comments that stay keep it below them.
        std::string_view before = std::string_view(src).substr(0, from);
        while (!before.empty() && isSpace(before.back())) before.remove_suffix(1);
        if (kept.empty() && !before.empty() && (before.back() == '{' || before.back() == '[')) {
          size_t next = restOfLine(src, to);
          if (next != to && onlySpace(std::string_view(src).substr(to, next - to))) to = next;
        }
      } else {
        from = first.start;
        for (++to; to < src.size() && isBlank(src[to]);) ++to;
      }
      std::string t = keptText(false);
      // Other text follows the run on its last line: it keeps the run's indentation.
      if (ownLine && !t.empty() && src[to - 1] != '\n') t += firstIndent;
      out.push_back({from, to - from, std::move(t)});
    } else if (firstIdx > 0) {
      const size_t c = skipExtra(src, spans[firstIdx - 1].end);
      if (ownLine) {
        size_t from = commentLineStart(first.start);
        const bool breakBefore = from > 0;
        from = from > 0 ? from - 1 : 0;
        out.push_back({c, 1, ""});
        out.push_back({from, last.end - from, keptText(breakBefore) + (breakBefore ? closingLine(c + 1, from) : "")});
      } else {
        std::string t = keptText(false);
        out.push_back({c, last.end - c, t.empty() ? "" : " " + t.substr(0, t.size() - (t.back() == ' '))});
      }
    } else {
      size_t from = first.start;
      bool breakBefore = false;
      if (ownLine) {
        from = commentLineStart(first.start);
        breakBefore = from > 0;
        from = from > 0 ? from - 1 : 0;
      }
      std::string t = keptText(breakBefore);
      if (ownLine && breakBefore) t += closingLine(v.start + 1, from);
      if (!ownLine && !t.empty() && t.back() == ' ') t.pop_back();
      out.push_back({from, last.end - from, std::move(t)});
    }
  }
  return out;
}

int memberIndex(const Value& obj, const Value& v) {
  for (size_t i = 0; i < obj.members.size(); ++i)
    if (obj.members[i].value.start == v.start) return static_cast<int>(i);
  return -1;
}

bool onlyZantrobelComments(std::string_view src, const Value& v) {
  std::string outside;
  size_t from = v.start + 1;
  for (const Value& e : v.elements) {
    outside.append(src.substr(from, e.start - from));
    from = e.end;
  }
  outside.append(src.substr(from, v.end - 1 - from));
  std::string_view rest = outside;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; };
    while (!piece.empty() && trimmed(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && trimmed(piece.back())) piece.remove_suffix(1);
    if (!piece.empty() && !piece.starts_with(zantrobelMarker)) return false;
    if (nl == std::string_view::npos) return true;
    rest.remove_prefix(nl + 1);
  }
}

base::Result<std::string> applyEdits(std::string_view src, std::vector<edit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.pos < b.pos; });
  size_t reach = 0;  // the end of the bytes deleted so far
  for (size_t i = 0; i < edits.size(); ++i) {
    const edit& e = edits[i];
    if (e.pos > src.size() || e.del > src.size() - e.pos)
      return base::fail(
          fmt::format("internal error: an edit at offset {} deleting {} bytes lies outside the text of {} bytes", e.pos,
                      e.del, src.size()));
    const bool samePos = i > 0 && edits[i - 1].pos == e.pos;
    // At one position only the first edit, in the given order, may delete: a later one would
    // delete the text that the earlier one inserted.
    if ((samePos && e.del > 0) || (!samePos && e.pos < reach))
      return base::fail(fmt::format("internal error: two edits overlap at offset {}", e.pos));
    reach = std::max(reach, e.pos + e.del);
  }
  std::string out;
  size_t total = src.size();
  for (const edit& e : edits) total += e.text.size();
  out.reserve(total);
  size_t copied = 0;
  for (size_t i = 0; i < edits.size();) {
    size_t j = i;
    while (j < edits.size() && edits[j].pos == edits[i].pos) ++j;
    out.append(src.substr(copied, edits[i].pos - copied));
    // The later of several edits at one position comes first, as if each were applied in turn.
    for (size_t k = j; k-- > i;) out += edits[k].text;
    copied = edits[i].pos + edits[i].del;
    i = j;
  }
  out.append(src.substr(copied));
  return out;
}

}  // namespace policy
