/*
 * Builds one large policy text in memory, section by section in a fixed order: groups, tagOwners,
 * hosts, acls, grants, then ssh. Every name, count and cross-reference comes from loop indices, so
 * each call returns the same text. sharedApps and appSlug name the apps the text already shares,
 * and the benchmark's planConfig refers to those apps through the same two helpers. The text keeps
 * // comments and trailing commas in every section, so a parser fed it must accept both.
 */
#pragma once
// A large tailnet policy for the planner's benchmark: about 5,000 lines with some 1,200 rules
// over users, groups and tags, 150 "tagOwners" (80 of them the tags of the 40 apps already
// shared), host aliases, comments, the owner's rule and a guest rule per app.

#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

// Apps 0 to 39 get tag owners and grants below; the benchmark's case (a) adds slug 40, and case
// (b) removes slugs 20 to 39.
inline constexpr int sharedApps = 40;

// Pads to two digits: 7 gives "app07" and 40 gives "app40"; from 100 on the slug grows to three
// digits.
inline std::string appSlug(int i) { return fmt::format("app{:02d}", i); }

inline std::string generatedPolicy() {
  std::string s = "// The company tailnet. Reviewed every quarter; ask #netops before changing it.\n{\n";
  s += "\t// People, by team.\n\t\"groups\": {\n";
  for (int g = 0; g < 150; ++g)
    s += fmt::format("\t\t\"group:team-{}\": [\"lead{}@example.com\", \"dev{}@example.com\", \"ops{}@example.com\"],\n",
                     g, g, g, g);
  s += "\t},\n\n\t// Who may tag what.\n\t\"tagOwners\": {\n";
  // For t below 70, t % 100 is t itself, so each svc tag is owned by an existing team group (0 to
  // 149).
  for (int t = 0; t < 70; ++t) s += fmt::format("\t\t\"tag:svc-{}\": [\"group:team-{}\"],\n", t, t % 100);
  for (int a = 0; a < sharedApps; ++a) {
    // Two tags per app, so 80 entries for the 40 shared apps.
    s += fmt::format("\t\t\"tag:zantrobel-app-{}\": [\"autogroup:admin\"],\n", appSlug(a));
    s += fmt::format("\t\t\"tag:zantrobel-guest-{}\": [\"autogroup:admin\"],\n", appSlug(a));
  }
  s += "\t},\n\n\t\"hosts\": {\n";
  // h / 250 is 0 for every h below 250, so each host is 10.0.h.0/24.
  for (int h = 0; h < 250; ++h) s += fmt::format("\t\t\"host-{}\": \"10.{}.{}.0/24\",\n", h, h / 250, h % 250);
  s += "\t},\n\n\t\"acls\": [\n";
  for (int r = 0; r < 600; ++r) {
    // A comment heads every fifth rule, and each even rule also carries one inside its braces.
    if (r % 5 == 0) s += fmt::format("\t\t// Block {}: services of team {}.\n", r / 5, r / 5);
    // The source cycles by r % 3 through group, user and tag: r = 4 gives dev4, r = 5 gives
    // tag:svc-5.
    const std::string src = r % 3 == 0   ? fmt::format("group:team-{}", r % 100)
                            : r % 3 == 1 ? fmt::format("dev{}@example.com", r % 100)
                                         : fmt::format("tag:svc-{}", r % 70);
    s += fmt::format("\t\t{{\n{}\t\t\t\"action\": \"accept\",\n\t\t\t\"src\": [\"{}\"],\n\t\t\t\"dst\": "
                     "[\"tag:svc-{}:{}\", \"host-{}:*\"],\n\t\t}},\n",
                     r % 2 == 0 ? fmt::format("\t\t\t// ticket NET-{}\n", 1000 + r) : "", src, (r * 7) % 70,
                     8000 + r % 50, r % 250);
  }
  s += "\t],\n\n\t\"grants\": [\n";
  s += "\t\t// Zantrobel: you reach your shared app nodes, and their admin port 8443 (zantrobel setup-sharing).\n";
  // The owner's single grant lists all 40 app tags on one line, with a separator only from the
  // second onward.
  s += "\t\t{\"src\": [\"owner@example.com\"], \"dst\": [";
  for (int a = 0; a < sharedApps; ++a) s += fmt::format("{}\"tag:zantrobel-app-{}\"", a > 0 ? ", " : "", appSlug(a));
  s += "], \"ip\": [\"tcp:443\", \"tcp:8443\"]},\n";
  for (int a = 0; a < sharedApps; ++a) {
    s += fmt::format("\t\t// Zantrobel: guests invited to {} reach only its node, on port 443.\n", appSlug(a));
    s += fmt::format(
        "\t\t{{\"src\": [\"tag:zantrobel-guest-{}\"], \"dst\": [\"tag:zantrobel-app-{}\"], \"ip\": [\"tcp:443\"]}},\n",
        appSlug(a), appSlug(a));
  }
  // Ordinary grants follow the per-app ones, 600 in all.
  for (int r = 0; r < 600; ++r) {
    if (r % 5 == 0) s += fmt::format("\t\t// Grants of block {}.\n", r / 5);
    const std::string src =
        r % 2 == 0 ? fmt::format("group:team-{}", (r * 3) % 100) : fmt::format("lead{}@example.com", r % 100);
    s += fmt::format("\t\t{{\"src\": [\"{}\"], \"dst\": [\"tag:svc-{}\"], \"ip\": [\"tcp:{}\", \"udp:{}\"]}},\n", src,
                     r % 70, 9000 + r % 30, 9000 + r % 30);
  }
  s += "\t],\n\n\t\"ssh\": [\n";
  for (int r = 0; r < 100; ++r)
    s += fmt::format("\t\t{{\"action\": \"check\", \"src\": [\"group:team-{}\"], \"dst\": [\"tag:svc-{}\"], \"users\": "
                     "[\"root\"]}},\n",
                     r, r % 70);
  s += "\t],\n}\n";
  return s;
}

}  // namespace bench
