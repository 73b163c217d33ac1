#!/bin/sh
# Runs the page-script tests in headless Chromium; exits 77 (skipped) only when Chromium is absent.
# Usage: run.sh <path of the dump_scripts helper>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
chromium=${CORVANE_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "chromium not found at $chromium: browser tests skipped"
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "playwright-core is not installed: run 'npm ci' in $here" >&2
  exit 1
fi
cd "$here"
DUMP_SCRIPTS="$1" CORVANE_CHROMIUM="$chromium" exec node --test --test-reporter=spec page_scripts.test.mjs
