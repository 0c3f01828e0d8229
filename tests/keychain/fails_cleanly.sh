#!/usr/bin/env bash
# The keychain test programs against a keychain that misbehaves: no Secret Service at all, then
# a locked keyring. With the look before the tests each program stops at once, saying why;
# without it every test fails on its own. Either way the program ends as a failed test run
# (status 1), never by a crash, and leaves no temporary folder behind.
# Usage (under tests/support/with-keyring, whose keyring the second half locks):
#   fails_cleanly.sh TEST_PROGRAM...
set -uo pipefail
if (($# == 0)); then
  echo "usage: fails_cleanly.sh TEST_PROGRAM..." >&2
  exit 2
fi
failed=0

# run WHAT EXPECTED PROGRAM [VAR=VALUE...]: the program under the given environment
run() {
  local what=$1 expected=$2 program=$3
  shift 3
  local tmp out status problem=""
  tmp=$(mktemp -d)
  out=$(env TMPDIR="$tmp" "$@" "$program" 2>&1)
  status=$?
  ((status == 1)) || problem+=" ended with status $status, not 1;"
  if grep -qE 'terminate called|Segmentation fault|core dumped|Aborted|AddressSanitizer' <<<"$out"; then
    problem+=" crashed;"
  fi
  [[ -z $expected ]] || grep -qF -- "$expected" <<<"$out" || problem+=" did not say \"$expected\";"
  [[ -z $(ls -A "$tmp") ]] || problem+=" left $(ls -A "$tmp" | tr '\n' ' ')behind;"
  rm -rf "$tmp"
  if [[ -n $problem ]]; then
    echo "FAIL $(basename "$program") with $what:$problem" >&2
    tail -n 30 <<<"$out" >&2
    failed=1
  else
    echo "ok   $(basename "$program") with $what"
  fi
}

no_bus="DBUS_SESSION_BUS_ADDRESS=unix:path=$(mktemp -u)"
for program in "$@"; do
  run "no Secret Service" "no keychain test runs: KeychainUnavailable" "$program" "$no_bus"
  run "no Secret Service, every test run" "FAILED" "$program" "$no_bus" PRICELOOM_KEYCHAIN_TEST_PROBE=0
done

# the session's keyring locked: nothing can unlock it again without a person
if ! timeout 20 dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null; then
  echo "FAIL: the keyring could not be locked" >&2
  exit 1
fi
for program in "$@"; do
  run "a locked keyring" "no keychain test runs: KeychainLocked" "$program"
  run "a locked keyring, every test run" "FAILED" "$program" PRICELOOM_KEYCHAIN_TEST_PROBE=0
done
exit "$failed"
