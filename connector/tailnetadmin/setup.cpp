#include "connector/tailnetadmin/setup.hpp"

#include <fmt/format.h>
#include <stdio.h>

#include "internal/base/strings.hpp"

namespace connector {

const base::Error& errNotConfirmed() {
  static const base::Error& e = *new base::Error("nothing changed");
  return e;
}

const base::Error& errRefused() {
  static const base::Error& e = *new base::Error("the policy needs a manual edit first");
  return e;
}

bool retryable(const base::Error& err) {
  if (const auto* api = base::as<tsapi::APIError>(err)) {
    return api->StatusCode >= 500 || api->StatusCode == 429 || api->StatusCode == 408;
  }
  return base::as<tsapi::ValidationError>(err) == nullptr;
}

void setupRun::print(std::string_view s) const {
  if (out) {
    out(s);
    return;
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

bool setupRun::confirm(std::string_view prompt) const {
  print(prompt);
  std::string line;
  // A read error counts as what was read so far.
  for (int c; (c = std::fgetc(in)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return base::EqualFoldASCII(base::trimSpace(line), "yes");
}

base::Context setupRun::withTimeout(const base::Context& parent) const {
  if (apiTimeout.count() == 0) return parent.withTimeout(setupTimeout);
  return parent.withTimeout(apiTimeout);
}

base::Status setupRun::retry(const base::Context& ctx, const std::function<base::Status()>& call) const {
  base::Status last;
  for (int try_ = 1;; try_++) {
    last = call();
    if (last || try_ == 4 || !retryable(last.error())) return last;
    if (!ctx.sleep(poll)) return last;
  }
}

base::Result<tsapi::Policy> setupRun::livePolicy(const base::Context& ctx) const {
  tsapi::Policy pol;
  auto st = retry(ctx, [&]() -> base::Status {
    auto r = api->GetPolicy(ctx);
    if (!r) return base::fail(r.error());
    pol = std::move(*r);
    return {};
  });
  if (!st) return base::fail(st.error());
  return pol;
}

}  // namespace connector
