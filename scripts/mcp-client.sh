#!/usr/bin/env bash
# Installs the reference MCP client, @modelcontextprotocol/sdk 1.32.2, under <build>/mcp-client
# from the npm registry, and prints that folder. Quick when it is there already. The MCP
# server's end-to-end tests drive `zantrobel mcp` with it (tests/e2e/mcp_client.mjs), on the
# machine's own Node.
#   scripts/mcp-client.sh <build folder>
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: scripts/mcp-client.sh <build folder>" >&2; exit 2; }
prefix=$1/mcp-client
want=1.32.2
pkg=$prefix/node_modules/@modelcontextprotocol/sdk/package.json

installed() { [ -f "$pkg" ] && grep -q "\"version\": \"$want\"" "$pkg"; }
if ! installed; then
  command -v npm >/dev/null || { echo "mcp-client: npm isn't installed (scripts/setup.sh installs it)" >&2; exit 1; }
  mkdir -p "$prefix"
  log=$prefix/install.log
  if ! npm install --prefix "$prefix" --no-audit --no-fund --no-save "@modelcontextprotocol/sdk@$want" >"$log" 2>&1; then
    echo "mcp-client: npm install failed; the end of its output ($log):" >&2
    tail -n 15 "$log" | sed 's/^/  /' >&2
    exit 1
  fi
  installed || { echo "mcp-client: $pkg isn't version $want after the install" >&2; exit 1; }
fi
echo "$prefix"
