#!/usr/bin/env bash
# The Debian packages as a user and a vendor meet them.
#   package_test.sh build            make the development packages (scripts/package.sh) or bring
#                                    them up to date
#   package_test.sh lintian          lintian finds neither an error nor a warning
#   package_test.sh contents         control fields, the files of each package, the icon sizes,
#                                    the same bytes when the same build is packed again
#   package_test.sh install          in a throwaway copy of this machine: apt-get installs both
#                                    packages, every program answers --version, lumora-install
#                                    --help, the man pages render, the window shows under Xvfb
#                                    and maps no library apt did not bring, and purging leaves
#                                    nothing behind
#   package_test.sh vendor-settings  a vendor settings file with any development default left
#                                    is refused at the configure step
# The packages come from LUMORA_PACKAGE_BUILD_DIR (default build-package/ in the tree), which
# the tests first bring up to date unless LUMORA_PACKAGES_READY=1 says that was just done.
set -Eeuo pipefail
trap 'echo "package_test.sh: line $LINENO: status $?" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
package_build=${LUMORA_PACKAGE_BUILD_DIR:-$root/build-package}
debs=$package_build/debs
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
  echo "passed"
}
skip() { echo "skipped: $*"; exit 77; }
scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumora-package-test.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

packages_ready() {
  if [ "${LUMORA_PACKAGES_READY:-}" != 1 ]; then
    bash "$root/scripts/package.sh" --build-dir "$package_build" >/dev/null
  fi
  downloader_deb=$(ls "$debs"/lumora-downloader_*.deb)
  tools_deb=$(ls "$debs"/lumora-downloader-tools_*.deb)
  # From the tree: the build folder's own files change while a test packs again.
  project_version=$(sed -n 's/^project(LumoraDownloader VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  version=$project_version~dev
}

case_build() {
  bash "$root/scripts/package.sh" --build-dir "$package_build"
}

case_lintian() {
  command -v lintian >/dev/null || skip "lintian is not installed (scripts/install-deps.sh installs it)"
  packages_ready
  lintian --fail-on error,warning "$downloader_deb" "$tools_deb" || fail "lintian reported the tags above"
  finish
}

# png_size FILE: WIDTHxHEIGHT from the PNG header.
png_size() {
  local words
  read -r -a words < <(od -An -tu1 -j16 -N8 "$1")
  echo "$(((words[0] << 24) + (words[1] << 16) + (words[2] << 8) + words[3]))x$(((words[4] << 24) + (words[5] << 16) + (words[6] << 8) + words[7]))"
}

case_contents() {
  packages_ready
  scratch
  [ "$(basename "$downloader_deb")" = "lumora-downloader_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "package file name $(basename "$downloader_deb")"

  # field  package  expected text within it
  while IFS='|' read -r field deb expected; do
    value=$(dpkg-deb -f "$debs/$deb" "$field")
    [[ ", $value," == *", $expected,"* ]] || fail "$deb $field: '$expected' missing from '$value'"
  done <<EOF
Version|$(basename "$downloader_deb")|$version
Version|$(basename "$tools_deb")|$version
Depends|$(basename "$downloader_deb")|apt
Depends|$(basename "$downloader_deb")|openssl
Depends|$(basename "$downloader_deb")|perl-base (>= 5.36)
Depends|$(basename "$downloader_deb")|libqt6widgets6 (>= 6.3.0)
Depends|$(basename "$downloader_deb")|libcurl4 (>= 7.56.1)
Depends|$(basename "$downloader_deb")|libssl3 (>= 3.0.0)
Recommends|$(basename "$downloader_deb")|pkexec | sudo
Depends|$(basename "$tools_deb")|libssl3 (>= 3.0.0)
EOF
  if dpkg-deb -f "$tools_deb" Depends | grep -q libqt6; then
    fail "the tools need no Qt: $(dpkg-deb -f "$tools_deb" Depends)"
  fi

  # Each package holds exactly its files (directories aside).
  local sizes="16 22 24 32 48 64 128 256 512" size expected_files
  expected_files=$(
    printf '%s\n' usr/bin/lumora-downloader usr/bin/lumora-install \
      usr/share/applications/lumora-downloader.desktop usr/share/metainfo/io.lumora.downloader.metainfo.xml \
      usr/share/icons/hicolor/scalable/apps/lumora-downloader.svg \
      usr/share/man/man1/lumora-downloader.1.gz usr/share/man/man1/lumora-install.1.gz \
      usr/share/doc/lumora-downloader/copyright usr/share/doc/lumora-downloader/changelog.gz \
      usr/share/lintian/overrides/lumora-downloader \
      usr/share/polkit-1/actions/io.lumora.downloader.install.policy \
      usr/libexec/lumora/lumora-install-helper usr/libexec/lumora/privileged-install \
      usr/share/lumora/package-anchors.pem
    for size in $sizes; do echo "usr/share/icons/hicolor/${size}x$size/apps/lumora-downloader.png"; done
  )
  check_files "$downloader_deb" "$expected_files"
  check_files "$tools_deb" "$(printf '%s\n' usr/bin/lumora-logcat usr/bin/lumora-pkgsign usr/bin/lumora-devserver \
    usr/share/man/man1/lumora-logcat.1.gz usr/share/man/man1/lumora-pkgsign.1.gz \
    usr/share/man/man1/lumora-devserver.1.gz usr/share/doc/lumora-downloader-tools/copyright \
    usr/share/doc/lumora-downloader-tools/changelog.gz)"

  dpkg-deb -x "$downloader_deb" "$work/root"
  for size in $sizes; do
    local icon=$work/root/usr/share/icons/hicolor/${size}x$size/apps/lumora-downloader.png
    [ ! -f "$icon" ] || [ "$(png_size "$icon")" = "${size}x$size" ] ||
      fail "the ${size}x$size icon is $(png_size "$icon")"
  done
  grep -qx 'Exec=lumora-downloader' "$work/root/usr/share/applications/lumora-downloader.desktop" ||
    fail "the desktop entry does not start lumora-downloader"
  if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net --explain "$work/root/usr/share/metainfo/io.lumora.downloader.metainfo.xml" \
      >"$work/appstream.txt" 2>&1 || { cat "$work/appstream.txt" >&2; fail "the AppStream metainfo does not validate"; }
  fi
  grep -q "release version=\"$project_version\"" "$work/root/usr/share/metainfo/io.lumora.downloader.metainfo.xml" ||
    fail "the metainfo names another release than $project_version"

  # Packing the same build again gives the same bytes: times, order and owners are fixed.
  bash "$root/scripts/package.sh" --build-dir "$package_build" --out "$work/again" >/dev/null
  for deb in "$downloader_deb" "$tools_deb"; do
    cmp -s "$deb" "$work/again/$(basename "$deb")" || fail "$(basename "$deb") differs when packed again"
  done
  finish
}

# check_files DEB EXPECTED: the regular files and links of DEB are EXPECTED, one per line.
check_files() {
  local listed
  listed=$(dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
  local diff
  diff=$(diff <(sort <<<"$2") <(echo "$listed")) || fail "files of $(basename "$1") (< missing, > unexpected):
$diff"
}

case_install() {
  [ "$(id -u)" -eq 0 ] || skip "needs root for a throwaway copy of the machine"
  packages_ready
  "$root/scripts/throwaway-system.sh" --own-pids --bind "$here" --bind "$debs" -- \
    /bin/bash "$here/package_test.sh" install-inside "$debs" "$version"
}

# Runs inside the throwaway copy: the machine itself never sees any of this.
case_install_inside() {
  local debs=$1 version=$2
  [ -e /etc/lumora-throwaway-system ] || { echo "install-inside runs only in a throwaway system" >&2; exit 2; }
  export DEBIAN_FRONTEND=noninteractive
  # Minimal images tell dpkg to leave out manual pages; a desktop has them.
  grep -ls '^path-exclude=*/usr/share/man' /etc/dpkg/dpkg.cfg.d/* | xargs -r rm -f || :
  useradd --create-home lumora-user
  # Where packages put files; the rest of the tree may change under the overlay as other work
  # goes on on the machine.
  snapshot() {
    find /etc /opt /srv /usr /var -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache \
      -o -path /var/log -o -path /var/tmp \) -prune -o -print | sort
  }
  # The manual page index is rebuilt at every install; man finds the pages without it.
  echo 'man-db man-db/auto-update boolean false' | debconf-set-selections
  snapshot >/tmp/before
  dpkg-query -W -f '${Package}\n' | sort >/tmp/packages-before

  apt-get install -y -q "$debs"/lumora-downloader_*.deb "$debs"/lumora-downloader-tools_*.deb \
    >/tmp/apt-install.log 2>&1 || { cat /tmp/apt-install.log >&2; fail "apt-get install"; finish; }
  for package in lumora-downloader lumora-downloader-tools; do
    [ "$(dpkg-query -W -f '${Status} ${Version}' $package)" = "install ok installed $version" ] ||
      fail "$package is not installed at $version"
  done

  check_versions
  check_polkit_action
  local help
  help=$(lumora-install --help) || fail "lumora-install --help exits $?"
  [[ $help == "Usage: lumora-install"* ]] || fail "lumora-install --help: $help"
  check_man_pages
  check_window

  local owned
  owned=$(dpkg -L lumora-downloader lumora-downloader-tools)
  apt-get purge -y -q lumora-downloader lumora-downloader-tools >/tmp/apt-purge.log 2>&1 ||
    { cat /tmp/apt-purge.log >&2; fail "apt-get purge"; }
  check_nothing_left "$owned"
  finish
}

# The password prompt names Lumora in the three languages, and the action runs only the root
# helper, which runs the installed root program.
check_polkit_action() {
  local policy=/usr/share/polkit-1/actions/io.lumora.downloader.install.policy
  local helper=/usr/libexec/lumora/lumora-install-helper
  [ "$(stat -c '%U %a' "$helper")" = "root 755" ] || fail "the root helper is $(stat -c '%U %a' "$helper")"
  [ "$(stat -c '%U %a' /usr/libexec/lumora/privileged-install)" = "root 644" ] || fail "the root program's mode"
  grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$helper</annotate>" "$policy" ||
    fail "the polkit action does not name $helper"
  local message
  for message in '<message>Authentication is required to install Lumora</message>' \
    '<message xml:lang="zh_CN">安装 Lumora 需要验证身份</message>' \
    '<message xml:lang="zh_TW">安裝 Lumora 需要驗證身分</message>'; do
    grep -qF "$message" "$policy" || fail "the polkit action lacks $message"
  done
  [ "$(grep -c '<allow_[a-z]*>auth_admin_keep</allow_' "$policy")" = 3 ] || fail "the action's defaults"
  if [ -x /usr/bin/pkaction ] && pgrep -x polkitd >/dev/null; then
    pkaction --action-id io.lumora.downloader.install >/dev/null || fail "polkit does not know the action"
  fi
}

check_versions() {
  local program text fingerprint=
  for program in lumora-downloader lumora-install lumora-logcat lumora-pkgsign lumora-devserver; do
    text=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version 2>&1) || fail "$program --version exits $?"
    [ "$(sed -n 1p <<<"$text")" = "$program ${version%~dev}" ] || fail "$program --version: $text"
    local line2
    line2=$(sed -n 2p <<<"$text")
    [[ $line2 =~ ^build\ settings\ ([0-9a-f]{16})\ \(development\ settings:\ not\ for\ release\)$ ]] ||
      fail "$program --version, second line: $line2"
    # One build: one fingerprint, and never a setting itself.
    [ -z "$fingerprint" ] || [ "${BASH_REMATCH[1]}" = "$fingerprint" ] || fail "$program has another fingerprint"
    fingerprint=${BASH_REMATCH[1]:-$fingerprint}
    [[ $text != *127.0.0.1* && $text != *http* ]] || fail "$program --version shows a setting: $text"
  done
}

check_man_pages() {
  local page text
  for page in lumora-install lumora-downloader lumora-logcat lumora-pkgsign lumora-devserver; do
    text=$(MANWIDTH=80 man --warnings=all "$page" 2>/tmp/man-warnings) || fail "man $page exits $?"
    [ ! -s /tmp/man-warnings ] || fail "man $page warns: $(cat /tmp/man-warnings)"
    grep -q "^NAME" <<<"$text" && grep -qE "^ +$page +- " <<<"$text" || fail "man $page renders no NAME section"
  done
  man lumora-install | grep -q -- '--version' || fail "man lumora-install does not describe --version"
}

# The window of a user's lumora-downloader shows on an X server of its own, and every library
# it maps comes from a package that apt brings with it.
check_window() {
  local display uid
  uid=$(id -u lumora-user)
  Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>/tmp/display 2>/tmp/xvfb.log &
  local xvfb=$!
  wait_for "Xvfb to start" 30 test -s /tmp/display
  display=:$(head -n1 /tmp/display)
  install -d -m 0700 -o lumora-user -g lumora-user /tmp/run-user
  setpriv --reuid="$uid" --regid="$(id -g lumora-user)" --init-groups --reset-env -- \
    env HOME=/home/lumora-user DISPLAY="$display" XDG_RUNTIME_DIR=/tmp/run-user LANG=C.UTF-8 \
    lumora-downloader >/tmp/window.log 2>&1 &
  local program=$!
  if wait_for "the window" 60 window_shown "$display"; then
    check_mapped_libraries "$program"
  else
    cat /tmp/window.log >&2
  fi
  kill "$program" "$xvfb" 2>/dev/null || :
  wait "$program" "$xvfb" 2>/dev/null || :
}

window_shown() {
  local id
  id=$(xwininfo -display "$1" -root -tree 2>/dev/null | awk '/\("lumora-downloader" / && / 640x/ {print $1; exit}')
  [ -n "$id" ] && xwininfo -display "$1" -id "$id" | grep -q 'Map State: IsViewable'
}

# wait_for WHAT SECONDS COMMAND...: until COMMAND succeeds; a failure when it never does.
wait_for() {
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@"; do
    [ $SECONDS -lt $deadline ] || { fail "$what did not come within the time allowed"; return 1; }
    sleep 0.2
  done
}

# brought PACKAGE: the installed packages that PACKAGE's dependencies and recommendations lead
# to, through virtual packages too.
brought() {
  dpkg-query -W -f '${db:Status-Abbrev}\t${Package}\t${Provides}\t${Depends}, ${Pre-Depends}, ${Recommends}\n' |
    awk -F '\t' -v start="$1" '
      function names(field, out,   parts, n, i, name) {
        n = split(field, parts, /[,|]/)
        for (i = 1; i <= n; i++) {
          name = parts[i]
          sub(/\(.*/, "", name); gsub(/[ \t]/, "", name); sub(/:.*/, "", name)
          if (name != "") out[name] = 1
        }
      }
      $1 ~ /^ii/ {
        installed[$2] = 1; relations[$2] = $4
        split("", provided); names($3, provided)
        for (name in provided) providers[name] = providers[name] " " $2
      }
      END {
        queue[1] = start; seen[start] = 1; head = 1; tail = 1
        while (head <= tail) {
          split("", wanted); names(relations[queue[head++]], wanted)
          for (name in wanted) {
            n = split(name " " providers[name], candidates, " ")
            for (i = 1; i <= n; i++) {
              c = candidates[i]
              if ((c in installed) && !(c in seen)) { seen[c] = 1; queue[++tail] = c }
            }
          }
        }
        for (c in seen) print c
      }'
}

# owners: for each path on standard input, "PATH<TAB>PACKAGE" (no package: not held by one).
# Files of the merged /usr are known to dpkg by their old path too.
owners() {
  local paths
  paths=$(cat)
  # dpkg-query fails when any path is not held by a package; those are left out of its answer.
  { sed 'p; s|^/usr/|/|' <<<"$paths" | xargs -r -d '\n' dpkg-query -S 2>/dev/null || :; } |
    awk -v paths="$paths" '
      !/^diversion / {
        split($0, parts, ": "); owner = parts[1]; path = substr($0, length(owner) + 3)
        sub(/[:,].*/, "", owner); if (!(path in found)) found[path] = owner
      }
      END {
        n = split(paths, list, "\n")
        for (i = 1; i <= n; i++) {
          p = list[i]; q = p; sub(/^\/usr\//, "/", q)
          print p "\t" (p in found ? found[p] : (q in found ? found[q] : ""))
        }
      }'
}

check_mapped_libraries() {
  local brought library owner
  brought=$(brought lumora-downloader)
  while IFS=$'\t' read -r library owner; do
    if [ -z "$owner" ]; then
      fail "the window maps $library, which no package holds"
    elif ! grep -qx "$owner" <<<"$brought"; then
      fail "the window maps $library of $owner, which lumora-downloader does not bring"
    fi
  done < <(awk '$6 ~ /\.so/ {print $6}' "/proc/$1/maps" | sort -u | owners)
}

check_nothing_left() {
  local owned=$1 path
  while read -r path; do
    [ -d "$path" ] || [ ! -e "$path" ] || fail "$path is still there after purging"
  done <<<"$owned"
  snapshot >/tmp/after
  dpkg-query -W -f '${Package}\n' | sort >/tmp/packages-after
  comm -23 /tmp/before /tmp/after | sed 's/^/removed: /' >/tmp/changed
  # A new dependency's own files are what apt brought, not what the packages left.
  comm -13 /tmp/before /tmp/after | owners | while IFS=$'\t' read -r path owner; do
    if [ -z "$owner" ] || grep -qx "$owner" /tmp/packages-before; then echo "left: $path"; fi
  done >>/tmp/changed
  [ ! -s /tmp/changed ] || fail "purging did not restore the file list:
$(head -n 40 /tmp/changed)"
}

case_vendor_settings() {
  scratch
  # A vendor's own CAs, and the development PKI as a build tree makes it.
  local ca
  for ca in tls pkg; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/$ca.key" \
      -subj "/O=Vendor/CN=Vendor $ca CA" -days 30 -out "$work/$ca.pem" 2>/dev/null
  done
  bash "$root/scripts/make-dev-pki.sh" "$work/dev-pki" >/dev/null
  cat "$work/tls.pem" "$work/dev-pki/tls-ca.pem" >"$work/tls-and-dev.pem"
  # The example in the tree, with these CAs and a key of its own, is a complete vendor file.
  sed -e "s|\"/srv/release/pki/tls-ca.pem\"|\"$work/tls.pem\"|" \
    -e "s|\"/srv/release/pki/package-ca.pem\"|\"$work/pkg.pem\"|" \
    -e "s|\"0\{64\}\"|\"$(openssl rand -hex 32)\"|" "$root/packaging/vendor-settings.example.cmake" >"$work/good.cmake"
  # case | the setting changed (empty: none) | its new value ("-": left out) | the expected
  # line of the refusal ("configured": accepted)
  local dev_key=6c756d6f72612d646576656c6f706d656e742d6c6f672d6b65792d3230323621
  local n=0 name setting value expected file output
  while IFS='|' read -r name setting value expected; do
    n=$((n + 1))
    file=$work/case$n.cmake
    cp "$work/good.cmake" "$file"
    if [ "$value" = - ]; then
      echo "unset($setting CACHE)" >>"$file"
    elif [ -n "$setting" ]; then
      echo "set($setting \"$value\" CACHE STRING \"\" FORCE)" >>"$file"
    fi
    output=$(bash "$root/scripts/package.sh" --settings "$file" --build-dir "$work/build" --configure-only 2>&1) &&
      status=0 || status=$?
    if [ "$expected" = configured ]; then
      [ $status -eq 0 ] || fail "$name: refused:
$output"
    elif [ $status -eq 0 ]; then
      fail "$name: accepted"
    elif ! grep -qF -- "$expected" <<<"$output"; then
      fail "$name: refused without '$expected':
$output"
    fi
  done <<EOF
the example settings, completed|||configured
an endpoint on the loopback address|LUMORA_CONFIG_ENDPOINTS|https://a.vendor.example/c;https://127.0.0.1:47443/api/config/second;https://c.vendor.example/c|LUMORA_CONFIG_ENDPOINTS: https://127.0.0.1:47443/api/config/second is on this machine
the resolver on localhost|LUMORA_DOH_RESOLVER|https://localhost:47443/dns-query|LUMORA_DOH_RESOLVER: https://localhost:47443/dns-query is on this machine
telemetry on the IPv6 loopback|LUMORA_TELEMETRY_URL|https://[::1]/telemetry/upload|LUMORA_TELEMETRY_URL: https://[::1]/telemetry/upload is on this machine
the privacy address on 127.1.2.3|LUMORA_PRIVACY_URL|http://127.1.2.3/privacy|LUMORA_PRIVACY_URL: http://127.1.2.3/privacy is on this machine
the development TLS CA|LUMORA_TLS_CA_BUNDLE|$work/dev-pki/tls-ca.pem|LUMORA_TLS_CA_BUNDLE: $work/dev-pki/tls-ca.pem holds the development PKI
the development CA after the vendor's|LUMORA_TLS_CA_BUNDLE|$work/tls-and-dev.pem|LUMORA_TLS_CA_BUNDLE: $work/tls-and-dev.pem holds the development PKI
the development package CA|LUMORA_PACKAGE_CA_BUNDLE|$work/dev-pki/pkg-ca.pem|LUMORA_PACKAGE_CA_BUNDLE: $work/dev-pki/pkg-ca.pem holds the development PKI
a bundle without certificates|LUMORA_PACKAGE_CA_BUNDLE|$work/good.cmake|LUMORA_PACKAGE_CA_BUNDLE: $work/good.cmake holds no certificate
the development log key|LUMORA_LOG_KEY|$dev_key|LUMORA_LOG_KEY: the development key
the development log key in capitals|LUMORA_LOG_KEY|${dev_key^^}|LUMORA_LOG_KEY: the development key
a setting left out|LUMORA_CHANNEL|-|LUMORA_CHANNEL: not set by the settings file
the maintainer left out|LUMORA_PACKAGE_MAINTAINER|-|LUMORA_PACKAGE_MAINTAINER: not set by the settings file
EOF
  finish
}

case ${1:-} in
  build) case_build ;;
  lintian) case_lintian ;;
  contents) case_contents ;;
  install) case_install ;;
  install-inside) shift; case_install_inside "$@" ;;
  vendor-settings) case_vendor_settings ;;
  *) sed -n '2,16p' "$0" >&2; exit 2 ;;
esac
