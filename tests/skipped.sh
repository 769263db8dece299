#!/usr/bin/env bash
# Lists the tests that did not run, each with the reason it gave, from the
# JUnit file that `ctest --output-junit` writes; when every test ran, says so
# ("all 113 tests ran").
#   usage: skipped.sh <junit file>
set -u
awk '
function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
    gsub(/&amp;/, "\\&", s)
    return s
}
/<testcase / {
    ++total
    match($0, /name="[^"]*"/)
    name = substr($0, RSTART + 6, RLENGTH - 7)
    skipped = $0 ~ /status="notrun"/
    reason = ""; last = ""; take = 0
    next
}
!skipped { next }
/<\/testcase>/ {
    lines[++count] = "  " name ": " unescape(reason != "" ? reason : last)
    skipped = 0
    next
}
take { reason = $0; take = 0; next }
/: Skipped$/ { take = 1; next }
{
    line = $0
    sub(/^[ \t]*<system-out>/, "", line)
    sub(/<\/system-out>[ \t]*$/, "", line)
    if (line !~ /^[ \t]*(<|\[|$)/ && line !~ /^(Running main|Note: Google Test)/) last = line
}
END {
    if (count == 0) {
        print (total == 1 ? "the one test ran" : "all " total " tests ran")
        exit
    }
    print count " test" (count == 1 ? "" : "s") " did not run here:"
    for (i = 1; i <= count; ++i) print lines[i]
}' "$1"
