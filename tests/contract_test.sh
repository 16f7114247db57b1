#!/bin/sh
# The contract of the two outside tools, as the application relies on it:
# every command line it gives `dizezud` and `kettrin`, run against whatever
# `dizezud` and `kettrin` come first on PATH.
#
#   contract_test.sh tools      commands that need no build directory
#   contract_test.sh builddir   remaster, tools grub40 and kill, inside a
#                               private mount namespace with a tmpfs on
#                               /home/dizezud (root only)
#
# Exit status: 0 all kept, 1 a check failed, 77 skipped.
#
# Against the real tools this runs them for real: `tools clean` and
# `tools skel` change the host and `kettrin cook` applies a recipe. Only the
# build directory is private. Use a throw-away machine for that.

set -u
fails=0

ok() { printf 'ok   %s\n' "$1"; }
fail() {
  printf 'FAIL %s\n' "$1"
  [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/     | /' | head -n 40
  fails=$((fails + 1))
}

# run NAME CMD...: runs CMD with no input, its two streams together in $out,
# and checks the exit status 0.
run() {
  name=$1
  shift
  out=$("$@" </dev/null 2>&1)
  status=$?
  if [ "$status" -eq 0 ]; then
    ok "$name: exit status 0"
    return 0
  fi
  fail "$name: exit status $status" "$out"
  return 1
}

finish() {
  if [ "$fails" -ne 0 ]; then
    printf '%d check(s) failed\n' "$fails"
    exit 1
  fi
  exit 0
}

strip_ansi() {
  LC_ALL=C sed 's/\x1b\[[0-?]*[ -/]*[@-~]//g'
}

# Reads the tool's standard output without colours; checks that it holds
# exactly one well-formed marked GRUB block, named $ISO_NAME, whose body
# names that file too.
check_grub_block() {
  LC_ALL=C awk '
    BEGIN { sp = "# >>> velmoras-narvels start: "; ep = "# >>> velmoras-narvels end: "; want = ENVIRON["ISO_NAME"] }
    {
      line = $0
      if (index(line, sp) == 1) { kind = "start"; rest = substr(line, length(sp) + 1) }
      else if (index(line, ep) == 1) { kind = "end"; rest = substr(line, length(ep) + 1) }
      else {
        t = line; sub(/^[ \t\r\v\f]+/, "", t)
        if (index(t, "# >>> velmoras-narvels") == 1) { print "stray marker: " line; bad = 1 }
        if (open) body = body line "\n"
        next
      }
      if (length(rest) <= 4 || substr(rest, length(rest) - 3) != " <<<") { print "invalid marker: " line; bad = 1; next }
      name = substr(rest, 1, length(rest) - 4)
      if (kind == "start") {
        if (open) { print "nested marker: " line; bad = 1 }
        open = 1; cur = name; body = ""
      } else {
        if (!open || name != cur) { print "unmatched marker: " line; bad = 1 }
        else { blocks++; got = name; gotBody = body }
        open = 0
      }
    }
    END {
      if (open) { print "block not closed"; bad = 1 }
      if (bad) exit 1
      if (blocks != 1) { print blocks + 0 " marked blocks"; exit 1 }
      if (got != want) { print "block named \"" got "\", not \"" want "\""; exit 1 }
      if (index(gotBody, want) == 0) { print "the body does not name the ISO"; exit 1 }
      if (gotBody !~ /menuentry/) { print "the body holds no menu entry"; exit 1 }
    }'
}

tools_part() {
  tmp=$(mktemp -d) || exit 1
  trap 'rm -rf "$tmp"' EXIT

  if run "dizezud version" dizezud version; then
    if [ -n "$(printf '%s' "$out" | tr -d ' \t\r\n')" ]; then
      ok "dizezud version: prints a version text"
    else
      fail "dizezud version: prints only white space"
    fi
  fi
  run "dizezud tools clean" dizezud tools clean
  run "dizezud tools skel" dizezud tools skel

  # The recipe root lies in the invoking user's home: make that a fresh one.
  mkdir "$tmp/home"
  root=$tmp/home/.kettrin
  if run "kettrin cook --pull" env -u SUDO_USER -u PKEXEC_UID HOME="$tmp/home" kettrin cook --pull; then
    recipe=$(find "$root/recipes" -mindepth 2 -type f \( -iname '*.yaml' -o -iname '*.yml' \) 2>/dev/null | sort | head -n 1)
    if [ -n "$recipe" ]; then
      ok "kettrin cook --pull: recipe files in categories below ~/.kettrin/recipes"
      run "kettrin cook --dry-run FILE" kettrin cook --dry-run "$recipe"
      run "kettrin cook FILE" kettrin cook "$recipe"
    else
      fail "kettrin cook --pull: no recipe file in a category below $root/recipes" "$(find "$tmp/home" | head -n 20)"
    fi
  fi
  finish
}

# remaster_once NAME CMD...: one remaster run into /home/dizezud; it must
# leave a new ISO image modified no earlier than 2 seconds before it started.
remaster_once() {
  name=$1
  shift
  before=$(ls -A /home/dizezud)
  start=$(date +%s)
  run "$name" "$@" || return 1
  iso=
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    if printf '%s\n' "$before" | grep -Fqx -- "$f"; then continue; fi
    if [ "$(stat -c %Y "/home/dizezud/$f")" -ge "$((start - 2))" ]; then iso=/home/dizezud/$f; fi
  done <<EOF
$(find /home/dizezud -mindepth 1 -maxdepth 1 -iname '*.iso' ! -type d -printf '%f\n')
EOF
  if [ -n "$iso" ]; then
    ok "$name: new image $iso"
  else
    fail "$name: no new .iso file in /home/dizezud" "$(ls -lA /home/dizezud)"
  fi
}

builddir_inside() {
  if [ -d /home/dizezud ]; then
    mount -t tmpfs velmoras-contract /home/dizezud || exit 1
  elif [ -d /home ]; then
    mount -t tmpfs velmoras-contract /home && mkdir /home/dizezud || exit 1
  else
    echo "skipped: no /home to mount a private build directory on"
    exit 77
  fi

  remaster_once "dizezud remaster" dizezud remaster --path /home/dizezud
  remaster_once "dizezud remaster --clone" dizezud remaster --clone --path /home/dizezud
  # The passphrase comes in the environment, as the privileged runner hands it on.
  remaster_once "dizezud remaster --crypted" \
    env DIZEZUD_LUKS_PASSPHRASE="contract passphrase" dizezud remaster --crypted --path /home/dizezud

  if [ -n "$iso" ]; then
    grub=$(dizezud tools grub40 "$iso" </dev/null 2>/dev/null)
    status=$?
    if [ "$status" -eq 0 ]; then
      ok "dizezud tools grub40 ISO: exit status 0"
      if msg=$(printf '%s\n' "$grub" | strip_ansi | ISO_NAME=$(basename "$iso") check_grub_block); then
        ok "dizezud tools grub40 ISO: one marked block for $(basename "$iso")"
      else
        fail "dizezud tools grub40 ISO: $msg" "$grub"
      fi
    else
      fail "dizezud tools grub40 ISO: exit status $status" "$grub"
    fi
  else
    fail "dizezud tools grub40 ISO: no image to make an entry for"
  fi

  if run "dizezud kill" dizezud kill; then
    left=$(find /home/dizezud -mindepth 1 -maxdepth 1 -iname '*.iso' ! -type d)
    if [ -z "$left" ]; then
      ok "dizezud kill: no ISO image left in /home/dizezud"
    else
      fail "dizezud kill: images left" "$left"
    fi
  fi
  finish
}

case "${1:-}" in
  tools) tools_part ;;
  builddir)
    if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
      echo "skipped: private mount namespaces need root"
      exit 77
    fi
    exec unshare --mount --propagation private sh "$0" builddir-inside
    ;;
  builddir-inside) builddir_inside ;;
  *)
    echo "usage: contract_test.sh tools|builddir" >&2
    exit 2
    ;;
esac
