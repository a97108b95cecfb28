#!/usr/bin/env bash
# Installs the Debian packages a command needs; skips what is already there.
# Usage: scripts/install-deps.sh [run|test|bench]
#   run    building and running the application
#   test   that, plus what the tests add (a private X server, sound server, keyring, speech…)
#   bench  that, plus the benchmark library
# Without an argument: everything.
set -euo pipefail

# Building and running the application.
run_packages=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-websockets-dev qt6-multimedia-dev libqt6svg6
  qcoro-qt6-dev qtkeychain-qt6-dev
  zlib1g-dev
  # the HTTP client of the streamed requests and uploads
  libcurl4-openssl-dev
  # the on-device Whisper engine: the tokenizer's split and the shipped model's fetch
  libpcre2-dev curl
  # audio: capture (a connection to the sound server per recording) and resampling
  libpulse-dev libsamplerate0-dev
  # the system speech recognizer
  libpocketsphinx-dev pocketsphinx-en-us
  # secrets through the desktop's Secret Service
  libsecret-1-0
  # X11: global shortcuts, synthetic keys, the HUD's shape and window hints, and which program
  # an X client is (X-Resource), to tell whose fetch of the clipboard a paste was, and each new
  # clipboard owner as it comes (XFixes)
  libx11-dev libxtst-dev libxi-dev libxext-dev libxres-dev libxfixes-dev
  # desktop context: the accessibility (AT-SPI) and text-recognition helper, and its English model
  libatspi2.0-dev libglib2.0-dev libtesseract-dev libleptonica-dev tesseract-ocr-eng
  # the signatures of downloaded updates (Ed25519)
  libsodium-dev
  # the icons of installed applications named by their desktop entries
  hicolor-icon-theme
  # the browser of the sign-in and the quillbend: address handler (xdg-open, xdg-mime)
  xdg-utils
)

# What the tests add.
test_packages=(
  libgtest-dev libgmock-dev
  fonts-dejavu-core
  # a PulseAudio daemon with a virtual microphone, and speech to feed it
  pulseaudio pulseaudio-utils espeak-ng sox
  # the scripts' tests
  python3
  # a private Secret Service for the keyring integration test
  gnome-keyring dbus dbus-x11 libglib2.0-dev
  # the tray application under a private X server: a tray, window queries, screenshots
  trayer xdotool x11-utils imagemagick
  # the accessibility bus of the end-to-end dictation test, switched on through gdbus
  at-spi2-core libglib2.0-bin
  # a private X server, window manager, compositor and keyboard layouts
  xvfb openbox x11-xkb-utils xkb-data xauth xcompmgr x11-xserver-utils
  # the GTK text fields of the accessibility tests
  libgtk-3-dev
  # a user's own GTK 3 entry, written in python3-gi, as the end-to-end tests' receiver
  python3-gi gir1.2-gtk-3.0
  # terminals receiving pastes (rxvt-unicode: its ISO 14755 symbol entry shows stray shortcut keys;
  # alacritty reads the clipboard on X connections of its own)
  xterm rxvt-unicode lxterminal alacritty
  # real application icons in the preferences' application chooser
  adwaita-icon-theme
  # the Wayland tests: a headless compositor with XWayland, and the desktop portal's frontend, behind
  # which the shortcut and paste tests put fake desktops of their own
  mutter xwayland xdg-desktop-portal
  # the desktops' own components, headless: GNOME's portal backend, and KDE Plasma's compositor
  # (it hosts the global-shortcut daemon) with its portal backend, which runs on Qt's Wayland plugin
  xdg-desktop-portal-gnome kwin-wayland xdg-desktop-portal-kde qtwayland5
  # the desktops' X11 window managers the HUD and insertion run under (mutter --x11 is above;
  # marco's settings schemas come with mate-settings-daemon-common), and a Tk field to type into
  kwin-x11 xfwm4 metacity marco mate-settings-daemon-common tk
  # clipboard managers as users run them, around a dictation (Klipper comes with Plasma's
  # workspace, about 470 MB installed, and runs on its own without a Plasma session)
  xfce4-clipman parcellite copyq clipit diodon plasma-workspace
  # the typing table's GTK 4 and Qt 5 fields
  libgtk-4-dev qtbase5-dev
)

# What the benchmarks add.
bench_packages=(
  libbenchmark-dev
)

case "${1:-all}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench | all) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *)
    echo "usage: $0 [run|test|bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# Another apt or dpkg (on a fresh desktop often the system's own updater) may hold the package
# manager's locks: wait for it, within a bound, instead of failing at once. dpkg and apt take POSIX
# locks, which /proc/locks lists by device and inode.
read -r -a locks <<<"${QUILL_PACKAGE_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
lock_wait="${QUILL_PACKAGE_LOCK_WAIT:-900}"
lock_holder() {
  local lock id
  for lock in "${locks[@]}"; do
    [ -e "$lock" ] || continue
    id="$(printf '%02x:%02x:%s' "$(stat -c %Hd "$lock")" "$(stat -c %Ld "$lock")" "$(stat -c %i "$lock")")"
    # "1: POSIX  ADVISORY  WRITE 1234 fe:01:5678 0 EOF": the fifth field is the holder's pid.
    awk -v id="$id" '$6 == id { print $5; found = 1; exit } END { exit !found }' /proc/locks && return 0
  done
  return 1
}
waited=0
while holder="$(lock_holder)"; do
  if [ "$waited" -eq 0 ]; then
    echo "Waiting up to $lock_wait s for another package manager to finish (process $holder holds its lock)…"
  fi
  if [ "$waited" -ge "$lock_wait" ]; then
    echo "Another package manager (process $holder) still holds its lock after $lock_wait s: run this again once it has finished." >&2
    exit 1
  fi
  sleep 2
  waited=$((waited + 2))
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Whoever takes the lock between our look and apt's own is waited for by apt, as long.
lock_timeout=(-o "DPkg::Lock::Timeout=$lock_wait")
$SUDO apt-get "${lock_timeout[@]}" update -qq
$SUDO apt-get "${lock_timeout[@]}" install -y --no-install-recommends "${missing[@]}"
