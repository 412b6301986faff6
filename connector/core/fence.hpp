#pragma once
// The untrusted fence: text that other people control (what a guest wrote, a page's address,
// an app's output) is wrapped in tags carrying a fresh token, so that a reader, a coding agent
// above all, can tell where such text begins and ends and can't be led to take it for
// instructions. The token is drawn once per answer, and a text can't forge its closing tag
// without knowing it.

#include <string>
#include <string_view>

#include "internal/base/json.hpp"

namespace connector {

// "<untrusted-" + fence + ">" + text + "</untrusted-" + fence + ">".
std::string fenced(std::string_view fence, std::string_view text);

// A copy of a feedbackView whose page address is fenced, and whose note and device name are
// fenced too unless the sender's role is "owner". Empty members stay empty.
base::Json fenceGuestText(std::string_view fence, const base::Json& view);

// JSON that carries fenced text, indented by two spaces: "<", ">" and "&" stay as they are, so
// that the fence tags read plainly; the line separators U+2028 and U+2029 are still escaped, so
// the text can be pasted into a script.
std::string encodeFencedJSON(const base::Json& v);

// The notice that goes with fenced feedback: what the tags mean, for the reader.
std::string feedbackNotice(std::string_view fence);

}  // namespace connector
