// An app's home page as the page checks read it: its layout tags, its localhost URLs, the
// patterns of a blocked pull-down and a password field, and the folders of its asset links.

#include "connector/checks/exposecheck.hpp"
#include "connector/checks/pagecheck.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::text(data, size));
  const std::string page = "https://notes.example.ts.net/app";
  auto l = connector::parseLayout(body);
  if (l.viewport) (void)connector::coversScreen(*l.viewport);
  const std::vector<connector::stylesheet> sheets = {{"/a.css", body, ""}};
  (void)connector::layoutChecks(l.viewport, body, sheets);
  (void)connector::overscrollCheck(body, sheets);
  (void)connector::loginCheck(page, body);
  (void)connector::localURLCheck(body);
  (void)connector::servedPrefixes(page, body);
  (void)connector::redirectCheck(page, body, "https://notes.example.ts.net/");
  return 0;
}
