#!/bin/bash
# busprobe from its command line: exit status, terminal lines, log, script, settings file, Ctrl-C.
# usage: cli_test.sh BUSPROBE FIRMWARE
set -u
bp=$1
fw=$2
dir=$(mktemp -d /tmp/busprobe-cli-XXXXXX)
trap 'rm -rf "$dir"' EXIT
export QUARLO_REGISTRY=$dir/reg
failures=0

check() {  # check NAME EXPECTED ACTUAL
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

ini() {  # ini KEY=VALUE...: a settings file, by default with the log in the test folder
  { echo "[QUARLOTEST]"; printf '%s\n' "$@"; echo "LogFile=$dir/bp.log"; } > "$dir/Quarlo.ini"
}

# No usable bus library: the message box on standard error, status 2.
ini
out=$(QUARLO_BUS=nonsense: "$bp" --settings "$dir/Quarlo.ini" 2>"$dir/err")
check "no bus: status" 2 $?
check "no bus: message" "ORVN Test Abort: No ASPI Driver Available" "$(grep ORVN "$dir/err")"

# An action that does not parse: nothing runs, status 64.
"$bp" --settings "$dir/Quarlo.ini" size=12abc 2>"$dir/err" >/dev/null
check "bad action: status" 64 $?
check "bad action: message" 'busprobe: action "size=12abc": a whole number expected' \
  "$(head -1 "$dir/err")"

# A script on standard input: start-up, load, a receive test.
export QUARLO_BUS="sim:QA4@1"
ini SCSI_ID=1
out=$(printf 'image=%s\nload  # the firmware\n\ntest=receive\nsize=1000\nrepeat=3\nstart\n' "$fw" |
  "$bp" --settings "$dir/Quarlo.ini" --script - 2>"$dir/err")
check "script: status" 0 $?
check "script: lines" $'Passed\nPassed\nLoad OK\nPassed' "$out"
check "script: log header" "----------------------------------------------------------" \
  "$(head -1 "$dir/bp.log")"
check "script: nothing on stderr" "" "$(cat "$dir/err")"

# -v shows the other fields; a failing test gives status 1.
out=$("$bp" -v --settings "$dir/Quarlo.ini" target=3 test=tur start 2>/dev/null)
check "failure: status" 1 $?
check "failure: last line" "Error 4, cnt=1" "$(echo "$out" | grep Error)"
check "failure: box line" "  box: Prom" "$(echo "$out" | grep -A1 Error | tail -1 | sed 's/ *$//')"
check "append: three headers" 3 "$(grep -c 'Busprb95.exe  ----------Logging on' "$dir/bp.log")"

# A log that cannot be opened: reported, and the log goes to the terminal.
ini SCSI_ID=1 "LogFile=$dir/no/such/folder/bp.log"
out=$("$bp" --settings "$dir/Quarlo.ini" 2>"$dir/err")
check "no log: status" 0 $?
check "no log: report" 1 "$(grep -c 'cannot open the log' "$dir/err")"
check "no log: to the terminal" 1 "$(echo "$out" | grep -c 'Logging on')"

# Ctrl-C ends a loop without end after its pass and shuts down cleanly.
ini SCSI_ID=1
"$bp" --settings "$dir/Quarlo.ini" test=tur repeat=0 start test=send start >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  [[ $(grep -c Passed "$dir/out") -ge 2 ]] && break
  sleep 0.05
done
sleep 0.3
kill -INT $pid
wait $pid
check "ctrl-c: status" 0 $?
check "ctrl-c: lines" $'Passed\nPassed\nPassed' "$(cat "$dir/out")"

exit $((failures > 0))
