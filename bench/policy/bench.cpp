// The policy benchmarks. The line diff: Diff beside a distance-only forward pass (one v array) on
// the same pair of texts, for (a) two 5,000-line policies with no common line and (b) a
// 5,000-line policy and a copy with 20 scattered lines changed. The planner: Plan with its diff
// beside one parseDoc of the same generated 5,000-line policy with 40 apps shared, for (a)
// sharing one more app and (b) removing 20 of the 40. Each case and method runs in a fresh child
// process of this program, so that its peak resident memory is its own; times are medians of
// repeats, in processor time, with the two methods taking turns.
//
//   policy_bench [--repeats N]                every case, as a table (N samples of each method, 15)
//   policy_bench --time CASE N                the children it runs: times of both methods in turns,
//   policy_bench --memory CASE METHOD         and the peak memory of one method in a fresh process;
//   policy_bench --plan-time CASE N           the same for the planner's cases
//   policy_bench --plan-memory CASE METHOD

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/policy/generated.hpp"
#include "internal/policy/diff.hpp"
#include "internal/policy/doc.hpp"
#include "internal/policy/plan.hpp"

extern char** environ;

namespace {

constexpr int lines = 5000;
constexpr int changed = 20;

// One policy rule per line, unique within the text; side tells the texts of case (a) apart.
std::string ruleLine(char side, int i) {
  return fmt::format(
      "\t\t{{\"action\": \"accept\", \"src\": [\"group:{}-team-{}\"], \"dst\": [\"tag:{}-server-{}:443,8443\"]}},",
      side, i, side, i % 97);
}

std::pair<std::string, std::string> inputs(char which) {
  std::string a, b;
  for (int i = 0; i < lines; ++i) {
    a += ruleLine('a', i) + "\n";
    if (which == 'a') {
      b += ruleLine('b', i) + "\n";
    } else {
      bool edit = i % (lines / changed) == lines / changed / 2;
      b += (edit ? ruleLine('c', i) : ruleLine('a', i)) + "\n";
    }
  }
  return {a, b};
}

// The edit distance alone: the forward pass over one array of 2·(n + m) + 2 diagonals.
int64_t distanceOnly(std::string_view at, std::string_view bt) {
  const auto a = policy::splitLines(at), b = policy::splitLines(bt);
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size()), maxD = n + m;
  std::vector<int64_t> v(static_cast<size_t>(2 * maxD + 2), 0);
  int64_t* V = v.data() + maxD;
  for (int64_t d = 0; d <= maxD; ++d) {
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x = k == -d || (k != d && V[k - 1] < V[k + 1]) ? V[k + 1] : V[k - 1] + 1;
      int64_t y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) ++x, ++y;
      V[k] = x;
      if (x >= n && y >= m) return d;
    }
  }
  return maxD;
}

long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// The processor time this thread has used, in milliseconds: on a shared machine it counts the
// work done rather than the waits for a processor.
double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One sample: the method run back to back for at least 20 ms, so that the clock's grain doesn't
// count; the time of one run.
double sample(const std::string& method, const std::string& a, const std::string& b, size_t& sink) {
  int runs = 0;
  const double start = cpuMs();
  do {
    sink += method == "diff" ? policy::Diff(a, b).size() : static_cast<size_t>(distanceOnly(a, b));
    ++runs;
  } while (cpuMs() - start < 20);
  return (cpuMs() - start) / runs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times: both methods in turns, so that a machine that gets busier slows both alike.
int timeChild(char which, int repeats) {
  auto [a, b] = inputs(which);
  std::vector<double> diff, pass;
  size_t sink = 0;
  for (int r = 0; r < repeats; ++r) {
    diff.push_back(sample("diff", a, b, sink));
    pass.push_back(sample("pass", a, b, sink));
  }
  nlohmann::json out = {
      {"diff_ms", median(diff)}, {"pass_ms", median(pass)}, {"distance", distanceOnly(a, b)}, {"sink", sink}};
  std::puts(out.dump().c_str());
  return 0;
}

// Memory: the peak resident size of this fresh process beyond what the inputs took.
int memoryChild(char which, const std::string& method) {
  auto [a, b] = inputs(which);
  const long baseline = statusKiB("VmHWM:");
  size_t sink = 0;
  for (int r = 0; r < 3; ++r)
    sink += method == "diff" ? policy::Diff(a, b).size() : static_cast<size_t>(distanceOnly(a, b));
  nlohmann::json out = {{"grown_kib", statusKiB("VmHWM:") - baseline}, {"sink", sink}};
  std::puts(out.dump().c_str());
  return 0;
}

// The planner's cases: (a) one more app shared, (b) 20 of the 40 removed.
policy::Config planConfig(char which) {
  policy::Config cfg{.Owner = "owner@example.com"};
  for (int a = 0; a < bench::sharedApps; ++a)
    (which == 'b' && a >= bench::sharedApps / 2 ? cfg.Remove : cfg.Apps).push_back(bench::appSlug(a));
  if (which == 'a') cfg.Apps.push_back(bench::appSlug(bench::sharedApps));
  return cfg;
}

// One run of a method; the plan must succeed and change the policy.
size_t runPlanMethod(const std::string& method, const std::string& text, const policy::Config& cfg) {
  if (method == "parse") {
    auto d = policy::parseDoc(text);
    if (!d) std::exit(2);
    return d->rules.size();
  }
  policy::Planned p = policy::Plan(text, {}, cfg);
  if (p.error || !p.report.Changed() || p.diff.empty()) {
    std::fprintf(stderr, "policy_bench: %s\n", p.error ? p.error->message().c_str() : "the plan changed nothing");
    std::exit(2);
  }
  return p.text.size() + p.diff.size();
}

double planSample(const std::string& method, const std::string& text, const policy::Config& cfg, size_t& sink) {
  int runs = 0;
  const double start = cpuMs();
  do {
    sink += runPlanMethod(method, text, cfg);
    ++runs;
  } while (cpuMs() - start < 20);
  return (cpuMs() - start) / runs;
}

int planTimeChild(char which, int repeats) {
  const std::string text = bench::generatedPolicy();
  const policy::Config cfg = planConfig(which);
  std::vector<double> plan, parse;
  size_t sink = 0;
  for (int r = 0; r < repeats; ++r) {
    plan.push_back(planSample("plan", text, cfg, sink));
    parse.push_back(planSample("parse", text, cfg, sink));
  }
  const auto lines = std::count(text.begin(), text.end(), '\n');
  nlohmann::json out = {
      {"plan_ms", median(plan)}, {"parse_ms", median(parse)}, {"bytes", text.size()}, {"lines", lines}, {"sink", sink}};
  std::puts(out.dump().c_str());
  return 0;
}

int planMemoryChild(char which, const std::string& method) {
  const std::string text = bench::generatedPolicy();
  const policy::Config cfg = planConfig(which);
  const long baseline = statusKiB("VmHWM:");
  size_t sink = 0;
  for (int r = 0; r < 3; ++r) sink += runPlanMethod(method, text, cfg);
  nlohmann::json out = {{"grown_kib", statusKiB("VmHWM:") - baseline}, {"sink", sink}};
  std::puts(out.dump().c_str());
  return 0;
}

// Runs this program as a child with args and reads its JSON line.
nlohmann::json measure(std::vector<std::string> args) {
  const char* self = "/proc/self/exe";
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--time") return timeChild(args[1][0], std::stoi(args[2]));
  if (args.size() == 3 && args[0] == "--memory") return memoryChild(args[1][0], args[2]);
  if (args.size() == 3 && args[0] == "--plan-time") return planTimeChild(args[1][0], std::stoi(args[2]));
  if (args.size() == 3 && args[0] == "--plan-memory") return planMemoryChild(args[1][0], args[2]);
  int repeats = 15;
  if (args.size() == 2 && args[0] == "--repeats") repeats = std::max(1, std::stoi(args[1]));

  std::printf("%-42s %-14s %10s %16s\n", "case", "method", "median ms", "peak - baseline");
  bool ok = true;
  for (char which : {'a', 'b'}) {
    const std::string c(1, which);
    nlohmann::json times = measure({"--time", c, std::to_string(repeats)});
    nlohmann::json diffMem = measure({"--memory", c, "diff"}), passMem = measure({"--memory", c, "pass"});
    if (!times.is_object() || !diffMem.is_object() || !passMem.is_object()) {
      std::fprintf(stderr, "policy_bench: a child failed\n");
      return 1;
    }
    const char* name = which == 'a' ? "(a) 5,000 vs 5,000 lines, no common line" : "(b) 5,000 lines, 20 changed";
    const double diffMs = times["diff_ms"], passMs = times["pass_ms"];
    const double diffMiB = diffMem["grown_kib"].get<double>() / 1024,
                 passMiB = passMem["grown_kib"].get<double>() / 1024;
    std::printf("%-42s %-14s %10.3f %12.1f MiB\n", name, "Diff", diffMs, diffMiB);
    std::printf("%-42s %-14s %10.3f %12.1f MiB\n", name, "distance only", passMs, passMiB);
    const double ratio = diffMs / passMs;
    const int64_t d = times["distance"];
    if (which == 'a') {
      // What a full copy of v per pass would hold: (2·(n + m) + 2) × (D + 1) eight-byte integers.
      const double fullMiB = (2.0 * 2 * lines + 2) * static_cast<double>(d + 1) * 8 / (1024.0 * 1024.0);
      std::printf("    D = %lld: time %.2fx the pass (goal 3x); %.1f MiB above the baseline (goal 64 MiB); "
                  "a full trace would be %.0f MiB, %.0f times as much\n",
                  static_cast<long long>(d), ratio, diffMiB, fullMiB, fullMiB / std::max(diffMiB, 0.1));
      ok = ok && ratio <= 3 && diffMiB <= 64 && diffMiB < fullMiB / 20;
    } else {
      std::printf("    D = %lld: time %.2fx the pass (goal 1.2x)\n", static_cast<long long>(d), ratio);
      ok = ok && ratio <= 1.2;
    }
  }
  for (char which : {'a', 'b'}) {
    const std::string c(1, which);
    nlohmann::json times = measure({"--plan-time", c, std::to_string(repeats)});
    nlohmann::json planMem = measure({"--plan-memory", c, "plan"}), parseMem = measure({"--plan-memory", c, "parse"});
    if (!times.is_object() || !planMem.is_object() || !parseMem.is_object()) {
      std::fprintf(stderr, "policy_bench: a child failed\n");
      return 1;
    }
    const char* name = which == 'a' ? "(a) plan: share a 41st app" : "(b) plan: remove 20 of 40 apps";
    const double planMs = times["plan_ms"], parseMs = times["parse_ms"];
    const double planMiB = planMem["grown_kib"].get<double>() / 1024,
                 parseMiB = parseMem["grown_kib"].get<double>() / 1024;
    const double textMiB = times["bytes"].get<double>() / (1024.0 * 1024.0);
    std::printf("%-42s %-14s %10.3f %12.1f MiB\n", name, "Plan + Diff", planMs, planMiB);
    std::printf("%-42s %-14s %10.3f %12.1f MiB\n", name, "parseDoc", parseMs, parseMiB);
    const double ratio = planMs / parseMs, memRatio = planMiB / textMiB;
    std::printf("    %lld lines, %.0f KiB: time %.2fx one parseDoc (goal 8x); memory %.1fx the text (goal 40x)\n",
                static_cast<long long>(times["lines"].get<int64_t>()), textMiB * 1024, ratio, memRatio);
    ok = ok && ratio <= 8 && memRatio <= 40;
  }
  std::printf("%s\n", ok ? "all goals met" : "a goal was missed");
  return ok ? 0 : 1;
}
