// Drives `zantrobel mcp` with the reference MCP client (@modelcontextprotocol/sdk), as a coding
// agent would: it starts the server as its child over standard input and output, connects, runs
// a script of calls and prints each answer as one JSON line.
//   node mcp_client.mjs <sdk folder> <script JSON> <command> [arguments...]
// The script is a list of steps: {"op": "listTools"}, {"op": "ping"}, {"op": "server"} (the
// version and instructions the server gave) or {"op": "callTool", "name": ..., "arguments": ...}.
// A step the client refuses prints {"error": message, "code": code}.
import { createRequire } from "node:module";
import path from "node:path";

const [sdkDir, scriptText, command, ...args] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(sdkDir), "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
const client = new Client({ name: "zantrobel-e2e", version: "1.0.0" });
await client.connect(transport);

const print = (value) => process.stdout.write(JSON.stringify(value) + "\n");
for (const step of JSON.parse(scriptText)) {
  try {
    switch (step.op) {
      case "listTools":
        print(await client.listTools());
        break;
      case "ping":
        print(await client.ping());
        break;
      case "server":
        print({ version: client.getServerVersion(), instructions: client.getInstructions(),
                capabilities: client.getServerCapabilities() });
        break;
      case "callTool":
        print(await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined,
                                    { timeout: 300000 }));
        break;
      default:
        throw new Error(`unknown step ${step.op}`);
    }
  } catch (e) {
    print({ error: e.message, code: e.code ?? null });
  }
}
await client.close();
