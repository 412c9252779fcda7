#!/usr/bin/env bash
# The docs step: renders the README's picture of the kittest window into
# docs/kittest-window.png (tests/testsvc/window_picture.cpp: the window on
# Qt's offscreen platform with the real kit and three loopback clients). Sets
# up, configures build/ as scripts/build.sh does and builds only what the
# picture needs. The window needs Qt 6 Widgets; without it the step fails and
# says so. Commit the picture when the window's look has changed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec "$top/scripts/build.sh" docs
