#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, the npm packages of the lockfile),
# then configures and builds everything into ./build. Safe to run again: it only does what is
# missing or out of date.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libsqlite3-dev libqrencode-dev libsecret-1-dev
  googletest libgtest-dev libgmock-dev
  xvfb xauth openbox picom xdotool x11-utils imagemagick webkit2gtk-driver dbus dbus-x11
  chromium gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  procps psmisc sqlite3 python3 fonts-noto-core fonts-noto-color-emoji fonts-noto-cjk
  libssl-dev libboost-dev libmicrohttpd-dev libcli11-dev libpqxx-dev postgresql haproxy openssl
  mutter xwayland wmctrl x11-xserver-utils tesseract-ocr tesseract-ocr-chi-sim
  desktop-file-utils appstream systemd dpkg-dev file clang-format clang-tidy
  at-spi2-core gir1.2-atspi-2.0 python3-pyatspi libglib2.0-bin
  lintian help2man man-db
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js 20.19 or newer with npm is needed to build the pages" >&2
  exit 1
fi

# npm ci only when the lockfile changed since the last install.
stamp=node_modules/.nubo-lock-stamp
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  npm ci --no-audit --no-fund
  echo "$lock_sum" > "$stamp"
fi
# The MCP conformance suite runs on its own Node 22, kept in its own npm project.
conf_stamp=tests/conformance/node_modules/.nubo-lock-stamp
conf_sum=$(sha256sum tests/conformance/package-lock.json | cut -d' ' -f1)
if [ ! -f "$conf_stamp" ] || [ "$(cat "$conf_stamp")" != "$conf_sum" ]; then
  npm ci --prefix tests/conformance --no-audit --no-fund
  echo "$conf_sum" > "$conf_stamp"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build build -j"$(nproc)"
