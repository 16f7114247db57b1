/*
 * Builds the shell command that registers or removes the tools' package repository and, for add,
 * then installs both tools. The embedded script first checks its family and action arguments and
 * then works in a private mktemp directory, which its EXIT trap deletes. Each downloaded key must
 * match the pinned fingerprint or SHA-256 sum before any system file changes. Shared files such as
 * pacman.conf and apk's repositories are edited through replace_file: a temporary file beside the
 * target, given its owner and mode, flushed and renamed over it. Removal strips only the lines add
 * wrote, and without_lines keeps the file's final line feed as it was.
 */
#include "internal/system/repository.hpp"

#include "internal/platform/fsutil.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::system {

namespace {

// Arguments: the repository family and the action (add or rm).
// Programs used: curl, mktemp, install, mkdir, rm, cat, grep, awk, gpg,
// sha256sum, tail, readlink, stat, chown, chmod, sync, mv and the family's
// package and key tools.
constexpr const char* kRepositoryScript = R"SH(#!/bin/sh
set -eu

# Deployment values of the tools' package repository: change them together.
repo_host=packages.velmoras.example
key_id=5D1C8A3F0B7E4926A8D3C1F07E2B9A4C6D8F0E13
key_server=hkps://keys.velmoras.example
alpine_key_name=velmoras-repos.rsa.pub
alpine_key_sha256=3053e2be602b50e6755006601a7bd2f0959a8a6e0fb56eb1d00a3c960ae08e31
repo_display_name="Velmoras Tools"

family=${1-}
action=${2-}

base=https://$repo_host/repos
key_url=$base/KEY.asc

case $family in
  debian|ubuntu|arch|manjaro|fedora|el9|suse|alpine) ;;
  *) exit 1 ;;
esac
case $action in
  add|rm) ;;
  *) exit 1 ;;
esac

pending=
work=$(mktemp -d)
trap 'rm -rf "$work"; if [ -n "$pending" ]; then rm -f "$pending"; fi' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# gpg keeps its state here, not in whatever home the elevation left us.
GNUPGHOME=$work/gnupg
export GNUPGHOME
mkdir -m 700 "$GNUPGHOME"

# Downloads land in $work first, so a failed transfer never truncates a key
# that is already configured.
fetch() {
  curl --fail --silent --show-error --location --proto '=https' --proto-redir '=https' "$1" -o "$2"
}

# Replaces the system file $2 with the content of $1 so that a crash or a full
# disk never leaves it partial: a temporary file beside it with its owner and
# mode, flushed to disk, then renamed over it. A link stays a link: the file
# it leads to is the one replaced.
replace_file() {
  target=$(readlink -f "$2")
  pending=$(mktemp "${target%/*}/.velmoras-repos.XXXXXX")
  cat "$1" >"$pending"
  chown "$(stat -c %u:%g "$target")" "$pending"
  chmod "$(stat -c %a "$target")" "$pending"
  sync "$pending"
  mv -f "$pending" "$target"
  pending=
}

# Prints the file $1 without the lines that the awk program $2 marks in
# gone[] (its END part sees the file in line[1..NR]; $3 is its variable arg),
# every other byte as it was. A final line feed stays as the file had it; when
# the marked lines ran to the file's end, it is there only when they began
# with the blank line that add put before them (the program sets tailnl).
without_lines() {
  if [ -z "$(tail -c 1 "$1")" ]; then nl=1; else nl=0; fi
  awk -v nl="$nl" -v arg="${3-}" '{ line[NR] = $0 }'"$2"'
END {
  n = 0
  for (i = 1; i <= NR; i++) if (!(i in gone)) kept[++n] = line[i]
  final = (NR in gone) ? tailnl : nl
  for (i = 1; i <= n; i++) printf "%s%s", kept[i], (i < n || final) ? "\n" : ""
}' "$1"
}

# A downloaded key is trusted only when it is exactly the pinned key.
reject_key() {
  echo "$0: the signing key from $1 is not the pinned key; nothing was changed" >&2
  exit 1
}
check_openpgp_key() {
  fpr=$(gpg --batch --with-colons --show-keys "$1" |
    awk -F: '$1 == "pub" {keys++; next} $1 == "fpr" && keys == 1 && primary == "" {primary = $10} END {if (keys == 1) print primary}')
  [ "$fpr" = "$key_id" ] || reject_key "$key_url"
}
check_alpine_key() {
  sum=$(sha256sum "$1" | awk '{print $1}')
  [ "$sum" = "$alpine_key_sha256" ] || reject_key "$2"
}

case $family in
  debian|ubuntu)
    keyring=/usr/share/keyrings/velmoras-repos.gpg
    list_file=/etc/apt/sources.list.d/velmoras-repos.list
    sources_file=/etc/apt/sources.list.d/velmoras-repos.sources
    if [ "$action" = add ]; then
      fetch "$key_url" "$work/key.asc"
      check_openpgp_key "$work/key.asc"
      gpg --batch --yes --dearmor --output "$work/key.gpg" "$work/key.asc"
      install -D -m 644 "$work/key.gpg" "$keyring"
      mkdir -p /etc/apt/sources.list.d
      printf 'Types: deb\nURIs: %s/deb\nSuites: stable\nComponents: main\nSigned-By: %s\n' "$base" "$keyring" >"$sources_file"
      rm -f "$list_file"
    else
      rm -f "$list_file" "$sources_file" "$keyring"
    fi
    ;;
  arch|manjaro)
    if [ "$action" = add ]; then
      pacman-key --recv-key "$key_id" --keyserver "$key_server"
      pacman-key --lsign-key "$key_id"
      if ! grep -q '^\[velmoras-narvels\]' /etc/pacman.conf; then
        {
          cat /etc/pacman.conf
          printf '\n# velmoras-repos\n[velmoras-narvels]\nSigLevel = Required DatabaseOptional\nServer = %s/%s\n' "$base" "$family"
        } >"$work/pacman.conf"
        replace_file "$work/pacman.conf" /etc/pacman.conf
      fi
    else
      # Only our section goes, with our comment and the blank line before it:
      # the header up to its last setting before the next header. Comments
      # and blank lines after that belong to what follows. The key stays
      # trusted, other repositories may share it.
      without_lines /etc/pacman.conf '
END {
  for (i = 1; i <= NR; i++) {
    if (line[i] !~ /^\[velmoras-narvels\]/) continue
    first = i
    sep = 0
    if (i > 1 && line[i - 1] == "# velmoras-repos") {
      first = i - 1
      if (first > 1 && line[first - 1] == "") { first--; sep = 1 }
    }
    last = i
    for (j = i + 1; j <= NR && line[j] !~ /^\[/; j++) if (line[j] !~ /^[ \t]*(#|$)/) last = j
    for (k = first; k <= last; k++) gone[k] = 1
    if (last == NR) tailnl = sep
    i = last
  }
}' >"$work/pacman.conf"
      replace_file "$work/pacman.conf" /etc/pacman.conf
    fi
    ;;
  fedora|el9|suse)
    # dnf fetches a gpgkey= address itself when it meets a key it lacks and
    # "install -y" accepts it unchecked: it gets the verified key as a local file.
    key_file=
    gpgkey=$key_url
    case $family in
      fedora) url=$base/rpm/fedora/42 repo_file=/etc/yum.repos.d/velmoras-dizezud.repo ;;
      el9) url=$base/rpm/el9 repo_file=/etc/yum.repos.d/velmoras-dizezud.repo ;;
      suse) url=$base/rpm/opensuse/leap repo_file=/etc/zypp/repos.d/velmoras-dizezud.repo ;;
    esac
    case $family in
      fedora|el9) key_file=/etc/pki/rpm-gpg/RPM-GPG-KEY-velmoras-repos gpgkey=file://$key_file ;;
    esac
    if [ "$action" = add ]; then
      fetch "$key_url" "$work/key.asc"
      check_openpgp_key "$work/key.asc"
      rpm --import "$work/key.asc"
      if [ -n "$key_file" ]; then
        install -D -m 644 "$work/key.asc" "$key_file"
      fi
      printf '[velmoras-narvels]\nname=%s\nbaseurl=%s\nenabled=1\ngpgcheck=1\ngpgkey=%s\n' "$repo_display_name" "$url" "$gpgkey" >"$work/repo"
      install -D -m 644 "$work/repo" "$repo_file"
    else
      rm -f "$repo_file" ${key_file:+"$key_file"}
    fi
    ;;
  alpine)
    url=$base/alpine/
    key_file=/etc/apk/keys/$alpine_key_name
    if [ "$action" = add ]; then
      fetch "$url$alpine_key_name" "$work/key"
      check_alpine_key "$work/key" "$url$alpine_key_name"
      install -D -m 644 "$work/key" "$key_file"
      if ! grep -Fqx "$url" /etc/apk/repositories; then
        {
          cat /etc/apk/repositories
          printf '\n%s\n' "$url"
        } >"$work/repositories"
        replace_file "$work/repositories" /etc/apk/repositories
      fi
    else
      # Our address goes with the blank line that add put before it.
      without_lines /etc/apk/repositories '
END {
  for (i = 1; i <= NR; i++) {
    if (line[i] != arg) continue
    gone[i] = 1
    sep = i > 1 && line[i - 1] == ""
    if (sep) gone[i - 1] = 1
    if (i == NR) tailnl = sep
  }
}' "$url" >"$work/repositories"
      replace_file "$work/repositories" /etc/apk/repositories
      rm -f "$key_file"
    fi
    ;;
esac

echo "Native repository operation completed: $action")SH";

// This text is appended after the repository step, inside an if on the action. It therefore reads
// its family from the same $1, and it runs only when every command of that step succeeded, because
// set -e ends the script at the first failure. Inside the if its shebang is only a comment. Its
// output comes after the completion message, so callers see that line first and then the package
// tool's lines. The line feed added before the if is needed because the repository script's last
// line, the echo, ends without one.
constexpr const char* kToolsInstallScript = R"SH(#!/bin/sh
set -eu
case "$1" in
  debian|ubuntu)
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install --yes velmoras-narvels velmoras-kettrin
    ;;
  arch|manjaro)
    # Refresh and full upgrade in one step: partial upgrades are unsupported.
    pacman -Syu --needed --noconfirm velmoras-narvels velmoras-kettrin
    ;;
  fedora|el9)
    dnf --refresh install -y velmoras-narvels velmoras-kettrin
    ;;
  suse)
    zypper --non-interactive refresh
    zypper --non-interactive install velmoras-narvels velmoras-kettrin
    ;;
  alpine)
    apk update
    apk add velmoras-narvels velmoras-kettrin
    ;;
  *)
    echo "Unsupported distribution: $1" >&2
    exit 1
    ;;
esac
)SH";

// The tools are installed only for add, after the repository step finished.
const std::string kSetupScript = std::string(kRepositoryScript) + "\n" + "if [ \"$action\" = add ]; then\n" +
                                 kToolsInstallScript + "\nfi\n";

}  // namespace

// Returns the single script string built at static initialization. RepositoryCommand passes this
// same text as the -c argument, so the tests can compare command arguments against it and read
// deployment values such as key_id out of it.
const std::string& repositorySetupScript() { return kSetupScript; }

// Validates the action before anything else, so a bad action fails without reading
// /etc/os-release. The family lookup and the command line come from bootstrapCommand; as the tests
// show, it yields /bin/sh with -c, the script, velmoras-gui-setup, the family and the action. The
// script's error messages therefore name velmoras-gui-setup as $0.
platform::Result<CommandLine> RepositoryCommand(const std::string& action) {
  // The comparison is exact, so "ADD", an empty string and "add\n" all fail. Only the two values
  // the script's own case accepts get through, so a command that the script would end with a
  // silent exit 1 is never built.
  if (action != "add" && action != "rm") {
    // QuoteText keeps control characters visible: the action "add\n" appears in the message in
    // double quotes with its line feed written as a backslash escape.
    return platform::Fail("invalid repository action: " + platform::QuoteText(action));
  }
  // The action reaches the script as its second positional parameter, $2, after the family that
  // bootstrapCommand puts first.
  return bootstrapCommand(repositorySetupScript(), action);
}

}  // namespace velmoras::system
