#!/usr/bin/env bash
# Runs one Node.js test file with node's own test runner:
#
#   node_test.sh TEST_FILE
#
# from the folder that holds it and the packages npm_setup.sh installed.
# Exits 77 (skipped), saying why, when those packages or, for a test that
# sets E2E_CHROMIUM, that browser are not there.
set -uo pipefail
test_file=$1

skip() {
  echo "SKIPPED: $*"
  exit 77
}

command -v node >/dev/null || skip "node is not installed (see the e2e_npm_setup test)"
cd "$(dirname "$test_file")" || exit 1
[[ -d node_modules ]] || skip "the npm packages are not installed in $(pwd) (see the e2e_npm_setup test)"
if [[ -n ${E2E_CHROMIUM:-} && ! -x $E2E_CHROMIUM ]]; then
  skip "no browser at $E2E_CHROMIUM (scripts/bootstrap.sh --tests installs Debian's chromium)"
fi
exec node --test "$test_file"
