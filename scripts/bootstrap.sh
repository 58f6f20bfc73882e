#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent and
# quiet when everything is already there; otherwise it names what it installs
# and shows apt's own progress, which on a fresh machine (a browser and an
# office suite for the tests) takes minutes. Run as root (or with sudo on
# PATH).
set -euo pipefail

# libzip's CMake package refers to its command-line tools (zipcmp, zipmerge,
# ziptool) and refuses to load without them, though nothing here runs them.
packages=(
  build-essential cmake ninja-build ccache pkg-config git curl
  libboost1.81-dev libfmt-dev
  libzip-dev zipcmp zipmerge ziptool libpugixml-dev zip unzip
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)
if [[ "${1:-}" == "--tests" ]]; then
  # End-to-end tests: a real MCP client on Node.js, a real browser, fuzzing.
  # The landing page is in Chinese: without a CJK font the browser draws
  # boxes, and its screenshots and width checks measure the wrong glyphs.
  packages+=(chromium fonts-wqy-microhei clang libclang-rt-14-dev)
  # The stand-in's documents are opened and converted by an office suite
  # (headless, without its desktop parts) and read back from PDF; the
  # stand-in's memory is measured with /usr/bin/time.
  packages+=(libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
             poppler-utils time)
  # The MCP Inspector and mcp-remote run where only loopback exists: a network
  # namespace of their own, whose loopback interface ip brings up.
  packages+=(iproute2)
  # promtool checks that /metrics is valid Prometheus text.
  packages+=(prometheus)
  # The Debian packages that cpack makes are checked as Debian checks them.
  packages+=(lintian)
  # Node.js 20 with its own npm may already be installed from another source;
  # Debian's npm package conflicts with it, so take Debian's pair only when
  # there is no node or npm at all.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "bootstrap: installing ${#missing[@]} Debian packages and what they need: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "bootstrap: apt-get update"
"${sudo[@]}" apt-get update
echo "bootstrap: apt-get install (a fresh machine fetches and unpacks a few hundred packages)"
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
echo "bootstrap: done"
