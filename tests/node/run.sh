#!/bin/sh
# Runs the MCP client tests with the official TypeScript SDK; exits 77 (skipped) only when Node.js
# is absent. Usage: run.sh <path of the corvane-core binary>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "node not found: MCP client tests skipped"
  exit 77
fi
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "@modelcontextprotocol/sdk is not installed: run 'npm ci' in $here" >&2
  exit 1
fi
cd "$here"
CORVANE_BINARY="$1" exec node --test --test-reporter=spec mcp_clients.test.mjs
