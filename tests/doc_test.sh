#!/usr/bin/env bash
# The manual page renders without a warning, and it and the README name every
# message the tool prints.
#   usage: doc_test.sh <manual page> <README>
set -u
page=$1
readme=$2
status=0

warnings=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "groff warns about $page:"
    echo "$warnings"
    status=1
fi

text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
messages=(
    "converted"
    "usage: sidefold [-f] <infile> <outfile>"
    "cannot open "
    "cannot allocate memory"
    "cannot read "
    "image too short: "
    "image too large: "
    "not SEQTRK format: type is 0x"
    "not SEQTRK format: data on both sides"
    "cannot write "
)
for message in "${messages[@]}"; do
    if ! grep -qF -- "$message" <<<"$text"; then
        echo "the manual page does not name the message: $message"
        status=1
    fi
    if ! grep -qF -- "$message" "$readme"; then
        echo "the README does not name the message: $message"
        status=1
    fi
done
[ $status -eq 0 ] && echo "manual page and README name all ${#messages[@]} messages"
exit $status
