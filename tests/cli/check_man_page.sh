#!/bin/bash
# Checks a man page as a packager would: groff and man find nothing to warn about, and the
# page, formatted, says what it must.
#   check_man_page.sh <page> <NAME line> [text that must appear]...
set -u
page=$1
name=$2
shift 2
for tool in man groff; do
    command -v $tool >/dev/null || { echo "$tool is not installed"; exit 1; }
done
[[ -s $page ]] || { echo "$page is missing or empty"; exit 1; }

status=0
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[[ -z $warnings ]] || { echo "groff warns about $page:"; echo "$warnings"; status=1; }
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || { echo "man warns about $page:"; echo "$warnings"; status=1; }

# Formatted without hyphenation, with runs of blanks from justifying squeezed to one.
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b | tr -s ' \t' ' ')
section_of() {  # the body of one section: from its heading to the next
    awk -v want="$1" '/^[A-Z]/ { on = ($0 == want); next } on' <<<"$text"
}
[[ $(section_of NAME | sed 's/^ //') == "$name" ]] || {
    echo "NAME of $page is '$(section_of NAME)', expected '$name'"
    status=1
}
for want in "$@"; do
    grep -qF -- "$want" <<<"$text" || { echo "$page lacks '$want'"; status=1; }
done
[[ $status == 0 ]] && echo "$page: no warnings, all $# texts found"
exit $status
