#!/usr/bin/env bash
# The stand-in's documents checked by an office suite: LibreOffice, headless,
# opens what vellix-lite writes, converts it to PDF and back to its own
# format, and vellix-lite accepts what LibreOffice wrote; a document that
# LibreOffice made itself still opens after vellix-lite adds a paragraph.
#
#   office_suite.sh TOOL_BINARY
#
# LibreOffice exits 0 even when it could not load a file, so every
# conversion is judged by the file it should have written, and a PDF by the
# text that pdftotext reads from it.
set -uo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 TOOL_BINARY" >&2
  exit 2
fi
tool=$(realpath "$1")
for program in soffice pdftotext; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIPPED: $program is not installed (scripts/bootstrap.sh --tests installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nv-office.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# vellix-lite, its output shown; fails the test when it does.
vlite() {
  local output
  if ! output=$("$tool" "$@" 2>&1); then
    fail "vellix-lite $*: $output"
    return 1
  fi
  printf '%s\n' "$output"
}

# convert FORMAT OUTDIR FILE...: one LibreOffice run with a profile of its
# own, so that nothing of this machine's user settings or of another run
# takes part; then checks that each converted file exists.
convert() {
  local format=$1 outdir=$2
  shift 2
  mkdir -p "$outdir"
  timeout 300 soffice -env:UserInstallation="file://$work/profile" --headless --norestore \
    --nolockcheck --convert-to "$format" --outdir "$outdir" "$@" >"$work/soffice.log" 2>&1 ||
    fail "soffice --convert-to $format exited with $?: $(cat "$work/soffice.log")"
  local file
  for file in "$@"; do
    local base=${file##*/}
    local converted=$outdir/${base%.*}.${format%%:*}
    [[ -s $converted ]] || fail "LibreOffice wrote no $converted from $file: $(cat "$work/soffice.log")"
  done
}

# The text of a PDF on one line, runs of white space squeezed to one space,
# which is also how each expected paragraph is compared.
pdf_text() { pdftotext "$1" - 2>/dev/null | tr -s ' \n\f' '   '; }
squeeze() { printf '%s' "$1" | tr -s ' \n\t' '   '; }

expect_in_pdf() {  # pdf, paragraph
  local text
  text=$(pdf_text "$1")
  [[ $text == *"$(squeeze "$2")"* ]] || fail "$1 does not show [${2:0:80}]"
}

expect_valid() {
  local report
  report=$("$tool" validate "$1" 2>&1) || fail "vellix-lite does not accept $1: $report"
}

echo "== documents from vellix-lite"
long=""
for ((i = 1; ${#long} < 10000; i++)); do long+="word$i "; done
long=${long:0:10000}
long=${long% }x  # exactly 10,000 characters, ending in a word
paragraphs=(
  "Grüße aus Zürich — 季度报告 — Ελληνικά"
  "<a & b>"
  "He said \"quoted\" and 'single' and \`back\`"
  "$long"
  ""
  "The last paragraph"
)
vlite create letter.docx >/dev/null
for text in "${paragraphs[@]}"; do
  vlite add letter.docx /body --type paragraph --prop "text=$text" >/dev/null
done
vlite add letter.docx /body --type paragraph --prop $'text=first line\nsecond line\tafter a tab' \
  >/dev/null
vlite create book.xlsx >/dev/null
vlite create deck.pptx >/dev/null
before=$("$tool" view letter.docx text)

echo "== to PDF"
convert pdf pdf letter.docx book.xlsx deck.pptx
for text in "${paragraphs[@]}"; do
  [[ -n $text ]] && expect_in_pdf pdf/letter.pdf "$text"
done
# A break element is a new line on the page, a tab element white space.
mapfile -t lines < <(pdftotext pdf/letter.pdf - 2>/dev/null)
printf '%s\n' "${lines[@]}" | grep -qx 'first line' ||
  fail "the added line break is no new line in the PDF"
printf '%s\n' "${lines[@]}" | grep -q '^second line *after a tab$' ||
  fail "the text after the line break is not on a line of its own"

echo "== back to their own formats"
convert 'docx:MS Word 2007 XML' again letter.docx
convert 'xlsx:Calc MS Excel 2007 XML' again book.xlsx
convert 'pptx:Impress MS PowerPoint 2007 XML' again deck.pptx
for file in again/letter.docx again/book.xlsx again/deck.pptx; do
  [[ -f $file ]] && expect_valid "$file"
done
# Every paragraph comes back, the empty one included, in order.
if [[ -f again/letter.docx ]]; then
  after=$("$tool" view again/letter.docx text)
  [[ $after == "$before" ]] || fail "the paragraphs changed on the way back: [$after]"
fi

echo "== a document that LibreOffice made"
printf 'Written by the office suite\n' >scratch.txt
convert 'docx:MS Word 2007 XML' made scratch.txt
if [[ -f made/scratch.docx ]]; then
  vlite add made/scratch.docx /body --type paragraph --prop 'text=Added by vellix-lite <&>' \
    >/dev/null
  expect_valid made/scratch.docx
  convert pdf made/pdf made/scratch.docx
  if [[ -f made/pdf/scratch.pdf ]]; then
    expect_in_pdf made/pdf/scratch.pdf "Written by the office suite"
    expect_in_pdf made/pdf/scratch.pdf "Added by vellix-lite <&>"
  fi
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "office suite: all checks passed"
