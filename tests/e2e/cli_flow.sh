#!/usr/bin/env bash
# The command-line flow a person follows with curl: the landing page's two
# quick-test commands as printed there (only the address differs), then
# view, preview and validate through "/api/cli" and "/preview", with every
# result checked on disk. Runs under with_service.sh.
set -uo pipefail

base=${E2E_BASE_URL:?run under with_service.sh} home=${E2E_HOME:?run under with_service.sh}
if ! command -v unzip >/dev/null; then
  echo "SKIPPED: unzip is not installed (scripts/bootstrap.sh installs it)"
  exit 77
fi
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

expect_eq() {  # what, actual, expected
  [[ $2 == "$3" ]] || fail "$1: got [$2], want [$3]"
}

expect_contains() {  # what, haystack, needle
  [[ $2 == *"$3"* ]] || fail "$1: [$3] not found in [$2]"
}

# call METHOD TARGET [BODY]: sets status, type and body.
call() {
  local headers
  headers=$(mktemp)
  body=$(curl -sS -X "$1" -D "$headers" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "$base$2")
  status=$(awk 'NR == 1 { print $2 }' "$headers")
  type=$(awk 'tolower($1) == "content-type:" { sub(/\r$/, ""); sub(/^[^:]*: */, ""); print }' \
    "$headers")
  rm -f "$headers"
}

echo "== the landing page's quick tests, as printed"
call GET /
page=$body
# The commands are the code blocks after the "快速测试" heading, HTML-escaped.
mapfile -d '' commands < <(printf '%s' "$page" | awk '
  /<h2>快速测试<\/h2>/ { quick = 1 }
  quick && /<pre><code>/ { block = ""; inside = 1; sub(/.*<pre><code>/, "") }
  inside {
    done = sub(/<\/code><\/pre>.*/, "")
    block = block $0 (done ? "" : "\n")
    if (done) { printf "%s%c", block, 0; inside = 0 }
  }')
expect_eq "quick-test commands on the page" "${#commands[@]}" 2
printed_address=http://nubora-vellix.local:26316
expected_replies=('{"ok":true,"path":"Reports"}' '{"ok":true,"exitCode":0,')
for i in "${!commands[@]}"; do
  command=$(printf '%s' "${commands[$i]}" |
    sed -e 's/&quot;/"/g' -e "s/&#39;/'/g" -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g')
  expect_contains "quick test $((i + 1)) names the printed address" "$command" "$printed_address"
  command=${command//"$printed_address"/$base}
  echo "\$ $command"
  reply=$(bash -c "$command" 2>/dev/null)
  echo "$reply"
  expect_contains "reply to quick test $((i + 1))" "$reply" "${expected_replies[$i]:-}"
done
[[ -d $home/Reports ]] || fail "quick test 1 made no Reports directory in the home root"
docx=$home/Reports/test.docx
if [[ -f $docx ]]; then
  expect_eq "quick test 2 wrote a zip package" "$(head -c 4 "$docx" | od -An -tx1 | tr -d ' ')" 504b0304
  parts=$(unzip -Z1 "$docx" 2>&1)
  expect_contains "parts of the new document" "$parts" "[Content_Types].xml"
  expect_contains "parts of the new document" "$parts" "word/document.xml"
else
  fail "quick test 2 wrote no Reports/test.docx in the home root"
fi

echo "== mkdir below an existing directory"
call POST /api/mkdir '{"path":"Reports/2026/Q3"}'
expect_eq "mkdir status" "$status" 200
expect_eq "mkdir reply" "$body" '{"ok":true,"path":"Reports/2026/Q3"}'
[[ -d $home/Reports/2026/Q3 ]] || fail "mkdir made no Reports/2026/Q3 on disk"

echo "== add a paragraph, then view it"
# Characters that each hop must carry intact: JSON escapes, markup, UTF-8.
text='Q3 <draft> & 季度报告'
call POST /api/cli '{"args":["add","Reports/test.docx","/body","--type","paragraph","--prop","text='"$text"'"]}'
expect_eq "add status" "$status" 200
expect_contains "add reply" "$body" '{"ok":true,"exitCode":0,'
expect_contains "document.xml on disk" "$(unzip -p "$docx" word/document.xml 2>&1)" \
  'Q3 &lt;draft&gt; &amp; 季度报告'

call POST /api/cli '{"args":["view","Reports/test.docx","text"]}'
expect_eq "view status" "$status" 200
expect_eq "view type" "$type" "application/json; charset=utf-8"
expect_eq "view reply" "$body" \
  '{"ok":true,"exitCode":0,"stdout":"Q3 \u003cdraft\u003e \u0026 季度报告\n","stderr":""}'

echo "== preview"
call GET "/preview?path=Reports/test.docx"
expect_eq "preview status" "$status" 200
expect_eq "preview type" "$type" "text/html; charset=utf-8"
expect_contains "preview page" "$body" "<p>Q3 &lt;draft&gt; &amp; 季度报告</p>"
call GET "/preview?path=Reports/missing.docx"
expect_eq "preview of a missing file" "$status $body" '400 {"error":"file does not exist","ok":false}'

echo "== validate"
call POST /api/cli '{"args":["validate","Reports/test.docx"]}'
expect_eq "validate status" "$status" 200
expect_contains "validate reply" "$body" '{"ok":true,"exitCode":0,'
printf 'not a zip package' >"$home/Reports/broken.docx"
call POST /api/cli '{"args":["validate","Reports/broken.docx"]}'
expect_eq "validate status of a broken file" "$status" 400
expect_contains "validate reply of a broken file" "$body" '{"ok":false,"exitCode":'

echo "== refusals change nothing on disk"
call POST /api/cli '{"args":["create","../outside.docx","--type","docx"]}'
expect_eq "create outside the home root" "$status $body" \
  '400 {"error":"argument contains parent-directory traversal: ../outside.docx","ok":false}'
call POST /api/mkdir '{"path":"../outside"}'
expect_eq "mkdir outside the home root" "$status $body" \
  '400 {"error":"path must stay inside the Nubora home mount","ok":false}'
outside=$(ls -A "$home/..")
expect_eq "entries beside the home root" "$outside" "$(printf 'home\nservice.log')"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "command-line flow: all checks passed"
