#pragma once
// Changes a policy text without reformatting it: learns the file's layout (indentation, one item
// per line or all on one line, trailing commas), writes new items in it, and computes splices that
// append items, put new members at the top of the root object or delete items with their commas
// and the connector's own comment lines. All splices of one change are applied together.
//
// A comment line that begins "// Zantrobel:" directly above an item belongs to that item: it is
// written with it and deleted with it.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/policy/hujson.hpp"

namespace policy {

inline constexpr std::string_view zantrobelMarker = "// Zantrobel:";

// One splice: del bytes at pos (an offset in the unedited text) replaced by text.
struct edit {
  size_t pos = 0;
  size_t del = 0;
  std::string text;

  bool operator==(const edit&) const = default;
};

// A new element, or a member written as its quoted name, ": " and its value; text may span
// lines and carries its own inner indentation. comment is a whole line to put above it, or "".
struct item {
  std::string comment;
  std::string text;
};

// Where an existing item lies: an element's own offsets, or from a member's name to the end of
// its value.
struct span {
  size_t start = 0;
  size_t end = 0;
};

// The formatting of one text. Edits computed from it refer to that text.
struct layout {
  std::string src;
  std::string unit;        // one level of indentation
  bool multiline = false;  // new items go one per line
  bool trailing = false;   // the last item of a multi-line object or list has a comma

  // Each item on a line of its own at indentation ind, its comment on the line above; commas
  // after all but the last, and after the last too when trailing. Begins with a line break.
  std::string lines(std::string_view ind, const std::vector<item>& items, bool trailing) const;
  // A root member "tagOwners" holding entries, under the connector's comment.
  item tagOwnersMember(const std::vector<item>& entries) const;
  // A root member named section holding the rules, without a comment of its own.
  item sectionMember(std::string_view section, const std::vector<item>& rules) const;
  // Edits that add items after the last item of v, an object or a list.
  std::vector<edit> appendTo(const hujson::Value& v, const std::vector<item>& items) const;
  // Edits that put members first in root, an object.
  std::vector<edit> insertRootMembers(const hujson::Value& root, const std::vector<item>& members) const;
  // Edits that delete the items of v at the indices in del, with their commas and, for items on
  // lines of their own, the connector's comment line above. Other comments between deleted items
  // stay, on lines of their own when the items were.
  std::vector<edit> deleteElements(const hujson::Value& v, const std::set<int>& del) const;
  // The start of offset's line, or of the line above when that is a connector comment line.
  size_t commentLineStart(size_t offset) const;
};

// Learns the layout of src, whose tree is root.
layout newLayout(std::string_view src, const hujson::Value& root);

// Items written on one line: comment lines dropped, each run of white space made one space, no
// comma before a closing brace or bracket; joined by ", ".
std::string inlineItems(const std::vector<item>& items);
// s without the lines that, trimmed, begin with "//".
std::string stripComments(std::string_view s);

// The position of the first member of obj whose value begins where v begins, or -1.
int memberIndex(const hujson::Value& obj, const hujson::Value& v);
// Whether the text of list v outside its elements holds only white space, commas and the
// connector's comment lines.
bool onlyZantrobelComments(std::string_view src, const hujson::Value& v);

// The text with the edits applied: higher positions first, and of several insertions at one
// position the later one's text in front. An edit outside the text, or two that overlap, is an
// "internal error: ..." and nothing is applied.
base::Result<std::string> applyEdits(std::string_view src, std::vector<edit> edits);

// Offsets in a text.
// From i past white space and comments: the first other byte, or the text's length.
size_t skipExtra(std::string_view b, size_t i);
// Past a comment that follows i on the same line, else i.
size_t afterTrailingComment(std::string_view b, size_t i);
// Past the line break ending i's line when only blanks and a "//" comment stand before it, else i.
size_t restOfLine(std::string_view b, size_t i);
// The blanks that begin offset's line, up to offset, and whether only they precede it there.
std::pair<std::string, bool> lineIndent(std::string_view b, size_t offset);

}  // namespace policy
