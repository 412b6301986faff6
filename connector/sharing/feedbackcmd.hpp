#pragma once
// The feedback command: what people sent from their phones, newest first, read straight from
// sharing.json. Guests wrote it, so its outside text reaches the reader only inside the
// untrusted fence, with a notice on standard error.

#include <string>

#include "connector/core/cli.hpp"
#include "connector/sharing/sharing.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

base::Status cmdFeedback(const Args& args);

// The JSON record of one item: its feedbackView fenced with fence, then "screenshotPath" when
// the item names a usable file in the state directory.
base::Json feedbackRecord(const std::string& stateDir, const Feedback& f, const std::string& fence);

// The text lines of one item, from its fenced view: the time received (local), app, sender,
// role and ID, then the note's lines, the page address and the screenshot's path, indented.
std::string feedbackText(const std::string& stateDir, const Feedback& f, const std::string& fence);

}  // namespace connector
