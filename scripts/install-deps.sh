#!/usr/bin/env bash
# Installs every Debian package the build and the tests need; skips what is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-websockets-dev qt6-multimedia-dev libqt6svg6
  qcoro-qt6-dev qtkeychain-qt6-dev
  fonts-dejavu-core
  zlib1g-dev
  # the HTTP client of the streamed requests and uploads
  libcurl4-openssl-dev
  # the on-device Whisper engine's products
  libopenblas-dev
  # the on-device Whisper engine: the tokenizer's split and the shipped model's fetch
  libpcre2-dev curl
  # audio: capture, resampling, and the virtual microphone of the integration tests
  libsamplerate0-dev pulseaudio pulseaudio-utils espeak-ng sox
  # the scripts' tests
  python3
  # the system speech recognizer
  libpocketsphinx-dev pocketsphinx-en-us
  # secrets: a private Secret Service for the keyring integration test
  gnome-keyring libsecret-1-0 dbus dbus-x11 libglib2.0-dev
  # the tray application under a private X server: a tray, window queries, screenshots
  trayer xdotool x11-utils imagemagick
  # the accessibility bus of the end-to-end dictation test, switched on through gdbus
  at-spi2-core libglib2.0-bin
  # X11: synthetic keys, the clipboard and windows; a private X server, window manager and
  # keyboard layouts for the X11 tests
  libx11-dev libxtst-dev libxi-dev libxext-dev xvfb openbox x11-xkb-utils xkb-data xauth xcompmgr
  x11-xserver-utils
  # desktop context: the AT-SPI and text-recognition helper (needed to build and run:
  # libatspi2.0-dev, libtesseract-dev, libleptonica-dev, tesseract-ocr-eng; only the tests'
  # GTK text fields: libgtk-3-dev)
  libatspi2.0-dev libtesseract-dev libleptonica-dev tesseract-ocr-eng libgtk-3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
