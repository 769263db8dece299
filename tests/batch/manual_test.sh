#!/usr/bin/env bash
# The manual page of sidefold-all renders without a warning and names every
# line the command prints of its own, and every option its usage lists.
#   usage: manual_test.sh <manual page> <sidefold-all>
set -u
page=$1
all=$2
status=0
fail() {
    echo "$*"
    status=1
}
warnings=$(groff -ww -z -man "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about $page: $warnings"
text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ')
for line in "would convert" "needs none (type is 0x10, 2DD)" "converted, M need none, K problems" \
    "would convert, M need none, K problems" "; stopped after D of F images" "cannot open" "cannot read" \
    "cannot allocate memory" "image too short" "image too large" "not SEQTRK format: type is 0x" \
    "not SEQTRK format: data on both sides" "not SEQTRK format: track table of" "cannot write"; do
    grep -qF -- "$line" <<<"$text" || fail "the manual page does not name: $line"
done
for option in $("$all" --help | grep -oE '^  -[-a-z]+'); do
    grep -qF -- "$option" <<<"$text" || fail "the manual page does not name the option $option"
done
[ $status -eq 0 ] && echo "the manual page of sidefold-all renders cleanly and names every line and option"
exit $status
