#!/usr/bin/env bash
# The manual page renders without a warning, and it and the README name every
# message the tool prints.  Then, against the built tool: each message of the
# README's table comes out as the table says, with its status, and the
# README's example of sidefold-all prints what the README says.
# Without <sidefold>, the tool is the one the build puts beside the folder
# that CTest runs this in (build/tests).  With <CONTRIBUTING> and <ctest>,
# each test filter that CONTRIBUTING gives selects at least one test of the
# tool's build, and its CTest groups together hold every test.
#   usage: doc_test.sh <manual page> <README> [<sidefold> [<CONTRIBUTING> <ctest> [<sidefold-all>]]]
set -u
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
page=$(absolute "$1")
readme=$(absolute "$2")
tool=${3:-$PWD/../sidefold}
contributing=${4:+$(absolute "$4")}
ctest=${5:-ctest}
all=${6:-$(dirname "$tool")/sidefold-all}
status=0
fail() {
    echo "$*"
    status=1
}

warnings=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$warnings" ]; then
    fail "groff warns about $page:"
    echo "$warnings"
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
    "not SEQTRK format: track table of "
    "cannot write "
)
for message in "${messages[@]}"; do
    grep -qF -- "$message" <<<"$text" || fail "the manual page does not name the message: $message"
    grep -qF -- "$message" "$readme" || fail "the README does not name the message: $message"
done
[ $status -eq 0 ] && echo "manual page and README name all ${#messages[@]} messages"

[ -x "$tool" ] || {
    echo "no tool at $tool to check the README against"
    exit 1
}
tool=$(absolute "$tool")

# CONTRIBUTING's block of test filters, one command a line, each run here
# with the build that holds the tool: a CTest filter with -N (which lists
# what it selects), a gtest filter with --gtest_list_tests.
if [ -n "$contributing" ]; then
    build=$(dirname "$tool")
    tests_in() { sed -n 's/^ *Test *#[0-9]*: //p'; }
    selected=$(mktemp)
    commands=$(awk '$0 == "<!-- doc-test: test filters -->" { found = 1; next }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$contributing")
    [ -n "$commands" ] || fail "CONTRIBUTING has no block of test filters after its doc-test marker"
    while IFS= read -r line; do
        command=$(sed -E 's/[[:space:]]+#.*$//' <<<"$line")
        case $command in
            "ctest --test-dir build "*)
                names=$(eval "\"\$ctest\" --test-dir \"\$build\" ${command#ctest --test-dir build } -N" | tests_in)
                tee -a "$selected" <<<"$names" >/dev/null ;;
            "./build/"*" --gtest_filter="*)
                names=$(eval "\"\$build\"/${command#./build/} --gtest_list_tests" | grep '^  ') ;;
            *)
                fail "CONTRIBUTING's test filters: cannot check '$command'"
                continue ;;
        esac
        [ -n "$names" ] || fail "CONTRIBUTING's '$command' selects no test"
    done <<<"$commands"
    missing=$(comm -23 <("$ctest" --test-dir "$build" -N | tests_in | sort -u) <(sort -u "$selected"))
    [ -z "$missing" ] || fail "CONTRIBUTING's test groups leave out $(wc -l <<<"$missing") tests, such as:"$'\n'"$(head -n 5 <<<"$missing")"
    rm -f "$selected"
    [ "$status" -eq 0 ] && echo "each of CONTRIBUTING's test filters selects tests, and its groups hold every test"
fi

[ -e "$all" ] && all=$(absolute "$all")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Images made here: a SEQTRK image (a header whose media code is 0x40, with
# 256 bytes of track data), one with a side-1 entry in use, and others.
seqtrk() { { head -c 27 /dev/zero; printf '\100'; head -c 660 /dev/zero; head -c 256 /dev/zero; } >"$1"; }
seqtrk good.d88
{ head -c 27 /dev/zero; printf '\100'; head -c 332 /dev/zero; printf '\1'; head -c 327 /dev/zero; } >both.d88
"$tool" good.d88 converted.d88 >/dev/null
for _ in $(seq 20); do echo "Notes on the disks kept in old boxes."; done >notes.txt
head -c 687 good.d88 >short.d88
# A table of 160 entries: the first track at 672 (0x2a0).
{ head -c 27 /dev/zero; printf '\100'; head -c 4 /dev/zero; printf '\240\002'; head -c 910 /dev/zero; } >table160.d88
: >empty.d88
{ cat good.d88; head -c $((1640689 - 944)) /dev/zero; } >large.d88
mkdir folder

# The table's rows: each message as a pattern of the whole line, and the
# status its row gives first.
declare -A row_status=()
patterns=()
while IFS= read -r line; do
    message=$(sed -E 's/^\| `([^`]*)` \|.*/\1/' <<<"$line")
    row=$(sed -E 's/.*\| ([0-9])[^|]*\|$/\1/' <<<"$line")
    pattern=$(sed -E 's/[][\.*^$+?(){}|/]/\\&/g; s/%s/.+/g; s/%02x/[0-9a-f]{2}/g; s/%u/[0-9]+/g' <<<"$message")
    patterns+=("$pattern")
    row_status[$pattern]=$row
done < <(sed -n '/^| Message | Meaning | Status |$/,/^$/p' "$readme" | grep '^| `')
[ ${#patterns[@]} -eq ${#messages[@]} ] || fail "the README's table has ${#patterns[@]} messages, not ${#messages[@]}"

# expect LINE STATUS COMMAND...: the command prints LINE alone and ends with
# STATUS, as the README's table says of that line.
declare -A seen=()
expect() {
    local line=$1 want=$2 out got pattern found=""
    shift 2
    out=$("$tool" "$@")
    got=$?
    [ "$out" = "$line" ] || fail "sidefold $*: printed '$out', not '$line'"
    [ "$got" = "$want" ] || fail "sidefold $*: status $got, not $want"
    for pattern in "${patterns[@]}"; do
        if grep -qxE -- "$pattern" <<<"$line"; then
            found=$pattern
            seen[$pattern]=1
            [ "${row_status[$pattern]}" = "$want" ] ||
                fail "the README's table gives '$line' status ${row_status[$pattern]}, the tool $want"
        fi
    done
    [ -n "$found" ] || fail "the README's table has no row for '$line'"
}
expect converted 0 good.d88 out.d88
expect "usage: sidefold [-f] <infile> <outfile>" 1
expect "usage: sidefold [-f] <infile> <outfile>" 1 good.d88
expect "cannot open missing.d88" 1 missing.d88 out.d88
expect "cannot open no-folder/out.d88" 1 good.d88 no-folder/out.d88
expect "cannot read folder" 1 folder out.d88
expect "image too short: short.d88" 1 short.d88 out.d88
expect "image too short: empty.d88" 1 empty.d88 out.d88
expect "image too large: large.d88" 1 large.d88 out.d88
# A converted image says 0x10; a text file, the code of its 28th character.
expect "not SEQTRK format: type is 0x10" 1 converted.d88 out.d88
expect "not SEQTRK format: type is 0x6f" 1 notes.txt out.d88
expect "not SEQTRK format: data on both sides" 1 both.d88 out.d88
expect "not SEQTRK format: track table of 160 entries" 1 table160.d88 out.d88
expect "cannot write /dev/full" 1 good.d88 /dev/full
# Memory cannot be made short from here; tests/cli's faults test does that.
for pattern in "${patterns[@]}"; do
    [ -n "${seen[$pattern]:-}" ] || [ "$pattern" = "cannot allocate memory" ] ||
        fail "nothing here printed the README's '$pattern'"
done
# With -f the media line is a warning, and the run goes on to converted.
out=$("$tool" -f converted.d88 forced.d88)
[ $? -eq 0 ] && [ "$out" = $'not SEQTRK format: type is 0x10\nconverted' ] || fail "sidefold -f: printed '$out'"
# Standard output carries the messages: /dev/stdout gives the image, then
# converted; /dev/null checks an image without writing it.
"$tool" good.d88 /dev/stdout | cmp -s - <(cat out.d88 && echo converted) ||
    fail "sidefold good.d88 /dev/stdout: not the image followed by converted"
[ "$("$tool" good.d88 /dev/null)" = converted ] || fail "sidefold good.d88 /dev/null: not converted"
[ "$status" -eq 0 ] && echo "every message of the README's table comes out as it says"

# The README's example of sidefold-all, in a folder of images in any letter
# case, with spaces, in Japanese, two that it leaves alone, and a file that
# is no image: -n prints the README's lines and changes nothing; the run
# that converts writes the tool's conversions in place, and a second one
# converts nothing.
readme_block() {
    awk -v marker="<!-- doc-test: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^```/ && !inside { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$readme"
}
readme_block "collection output" >expected.txt
[ -s expected.txt ] || fail "the README has no sidefold-all example after its doc-test marker"
[ -x "$all" ] || fail "no sidefold-all at $all"
mkdir images
seqtrk images/DISK1.D88
seqtrk "images/ゲーム 2.d88"
cp converted.d88 images/already.d88
cp short.d88 images/short.d88
cp notes.txt images/notes.txt
before=$(cksum images/*)
out=$(LC_ALL=C "$all" -n images)
got=$?
[ "$out" = "$(cat expected.txt)" ] || fail "sidefold-all -n printed, not the README's example:"$'\n'"$out"
[ $got -eq 1 ] || fail "sidefold-all -n ended with status $got, not 1, with a problem"
[ "$(cksum images/*)" = "$before" ] || fail "sidefold-all -n changed the images"
out=$(LC_ALL=C "$all" images)
[ "$out" = $'images/short.d88: image too short\n2 converted, 1 need none, 1 problems' ] ||
    fail "sidefold-all printed: $out"
cmp -s images/DISK1.D88 out.d88 && cmp -s "images/ゲーム 2.d88" out.d88 ||
    fail "sidefold-all's images are not the tool's conversions"
out=$(LC_ALL=C "$all" images)
[ "$out" = $'images/short.d88: image too short\n0 converted, 3 need none, 1 problems' ] ||
    fail "a second sidefold-all printed: $out"
[ "$status" -eq 0 ] && echo "the README's sidefold-all example prints as it says"
exit $status
