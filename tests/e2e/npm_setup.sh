#!/usr/bin/env bash
# Setup of the Node.js end-to-end tests:
#
#   npm_setup.sh PROJECT_ROOT NODE_DIR
#
# installs what they need: Node.js, npm and Chromium through the project's
# bootstrap when one is missing, then the npm packages of the lock file in
# NODE_DIR with `npm ci`. Exits 77 (skipped), saying why, when this machine
# cannot provide them; a lock file that npm rejects is a failure.
set -uo pipefail
project_root=$1 node_dir=$2

skip() {
  echo "SKIPPED: $*"
  exit 77
}

if ! command -v node >/dev/null || ! command -v npm >/dev/null || [[ ! -x /usr/bin/chromium ]]; then
  echo "installing the test tools with scripts/bootstrap.sh --tests"
  "$project_root/scripts/bootstrap.sh" --tests ||
    skip "scripts/bootstrap.sh --tests could not install Node.js, npm and Chromium (needs root or sudo and the Debian archive)"
fi
command -v node >/dev/null || skip "node is not installed"
command -v npm >/dev/null || skip "npm is not installed"
major=$(node -p 'process.versions.node.split(".")[0]')
[[ $major -ge 20 ]] || skip "Node.js $(node --version) is too old: the npm packages need 20 or later"

cd "$node_dir" || exit 1
npm ping >/dev/null 2>&1 || skip "the npm registry cannot be reached, so npm ci cannot install the packages"
# playwright-core drives the system's Chromium; nothing may fetch a browser.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
