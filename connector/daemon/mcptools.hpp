#pragma once
// The nine tools the MCP server offers coding agents, and the texts that address an agent rather
// than a person. Each tool does the command line's own work and changes what it returns in three
// ways: a fix only the person may apply becomes a step the agent hands to the person; text other
// people control reaches the agent only inside the untrusted fence; and what the agent must not
// do itself (set the shell command the connector runs as the person, share, grant access) isn't
// offered: the agent is told the command line the person runs instead.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connector/core/check.hpp"
#include "connector/core/cli.hpp"
#include "connector/core/config.hpp"
#include "connector/daemon/publish.hpp"
#include "connector/serving/runcheck.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

// The most output lines the logs tool reads, and the feedback items feedback_list gives without
// a limit.
inline constexpr std::int64_t maxMCPLogLines = 1000;
inline constexpr std::int64_t defaultFeedbackLimit = 20;

// {"title", "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}, all written.
struct toolAnnotations {
  std::string title;
  bool readOnly = false, destructive = false, idempotent = false, openWorld = false;

  base::Json toJSON() const;
};

// One tool as "tools/list" reports it: {"name", "description", "inputSchema", "annotations"}.
struct mcpTool {
  std::string name;
  std::string description;
  base::Json inputSchema;
  toolAnnotations annotations;

  base::Json toJSON() const;
};

// The tool table, in the order "tools/list" gives it; the schemas are built once.
const std::vector<mcpTool>& mcpTools();

// "unknown tool": a tool name that isn't in the table, recognised by identity.
const base::Error& errUnknownTool();

// What a tool answers: text the agent gets unchanged, or a value written as JSON.
using toolValue = std::variant<std::string, base::Json>;

// Runs one tool. arguments is the call's "arguments", null when the call had none. Errors that
// are errUnknownTool become protocol errors; every other one is shown to the agent.
base::Result<toolValue> callTool(std::string_view name, const base::Json& arguments, const paths& p);

// Refuses a tool that isn't in the table ("unknown tool" and the quoted name) and argument names
// outside the tool's schema: "<tool> takes only a, b, not "x", "y"" (or "takes no arguments").
base::Status unknownArgs(std::string_view name, const base::Json& arguments);

// Rewrites in place the fixes of app's findings that aren't ok and that only the person can
// apply, each then given the actor "person". how says how to have the connector run the app.
void personFixes(const paths& p, std::vector<Check>& checks, std::string_view how, const App& app);

// A note when something already answers on the port of an app whose command the connector
// doesn't run (probably the person's own copy); empty otherwise.
std::string ownCopy(const App& app, const portProbe& probe = {});

// Where a serving app's address opens, for the agent to pass on; empty unless the result is
// "serving" without a certificate problem. A new app gets the Zantrobel sentence first.
std::string addressNote(const publishResult& result);

// runNote with what the agent does first when an app has no start command.
std::string agentRunNote(const paths& p, std::string_view slug);

}  // namespace connector
