# Shared by the stand-ins (sourced, not run): the environment knobs that
# tests turn. README.md beside the stand-ins describes them.

standin_fail() {
  printf '%s: %s\n' "$prog" "$*" >&2
  exit 1
}

# Call once the command line is known to be valid.
standin_setup() {
  case "${STANDIN_EXIT:-}" in
    '') ;;
    *[!0-9]*) standin_fail "STANDIN_EXIT must be a number" ;;
  esac
  case "${STANDIN_BIG_LINE_MIB:-}" in
    '') ;;
    *[!0-9]*) standin_fail "STANDIN_BIG_LINE_MIB must be a number" ;;
  esac
  if [ -n "${STANDIN_QUIET:-}" ]; then
    exec >/dev/null 2>&1
  fi
  if [ -n "${STANDIN_BIG_LINE_MIB:-}" ]; then
    head -c "$((STANDIN_BIG_LINE_MIB * 1048576))" /dev/zero | tr '\0' x
    echo
  fi
}

# Before each step of the run.
standin_step() {
  if [ -n "${STANDIN_DELAY:-}" ]; then
    sleep "$STANDIN_DELAY"
  fi
}

# True when the command may change anything.
standin_acts() {
  [ -z "${STANDIN_EXIT:-}" ]
}

standin_finish() {
  exit "${STANDIN_EXIT:-0}"
}
