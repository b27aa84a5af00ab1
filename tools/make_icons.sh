#!/usr/bin/env bash
# Renders the application icon (assets/icons/vantory.svg) in its seven sizes. The PNGs are
# committed; run this after changing the drawing. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
dir=$(cd "$(dirname "$0")/../assets/icons" && pwd)
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$dir/vantory.svg" -o "$dir/vantory-$size.png"
done
