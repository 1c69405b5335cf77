#!/usr/bin/env bash
# What the desktops suite needs from Debian, every host's at once: installs what is missing.
set -uo pipefail
packages=(xfce4-panel xfwm4 xdotool x11-utils imagemagick xvfb dbus-x11 sway waybar grim wtype
  gnome-shell gnome-shell-extension-appindicator
  kwin-wayland plasma-workspace plasma-desktop qtwayland5 kde-spectacle qdbus-qt5
  plasma-wayland-protocols libwayland-dev gcc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
