#!/usr/bin/env bash
# Renders the window's artwork from the SVG sources in art/ to the PNG files in images/ (1x
# and, where the window asks for one, a "_2x" twin) and the application icon (its other sizes
# in icons/). The PNGs are committed, so the build never runs this; run it again after
# changing a source.
# Needs rsvg-convert (Debian package librsvg2-bin) and the fonts DejaVu Sans and
# WenQuanYi Micro Hei (fonts-dejavu-core, fonts-wqy-microhei) for the banner texts.
set -euo pipefail
cd "$(dirname "$0")"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert missing: apt-get install librsvg2-bin" >&2; exit 1; }
out=images
mkdir -p "$out"

# render SOURCE NAME WIDTH HEIGHT [2x]: NAME.png at the logical size, NAME_2x.png at twice it.
render() {
  rsvg-convert -w "$3" -h "$4" -o "$out/$2.png" "$1"
  if [ "${5:-}" = 2x ]; then
    rsvg-convert -w $(($3 * 2)) -h $(($4 * 2)) -o "$out/$2_2x.png" "$1"
  fi
}

render art/logo.svg installer_logo2 100 102 2x
render art/translate.svg translate 20 20 2x
render art/arrow.svg arrow 14 14
render art/check_blue.svg check_blue 16 16 2x
render art/check_gray.svg check_gray 16 16 2x
rsvg-convert -w 256 -h 256 -o installer_app_icon_box.png art/app_icon.svg
# The same icon for the desktop's hicolor theme at the sizes menus, docks and the software
# centre ask for; 256x256 is the file above, and art/app_icon.svg itself is the scalable one.
for size in 16 22 24 32 48 64 128 512; do
  mkdir -p "icons/${size}x${size}"
  rsvg-convert -w $size -h $size -o "icons/${size}x${size}/lumora-downloader.png" art/app_icon.svg
done

# Banners: one shared frame (sky, texts, slide dots) around each slide's own drawing.
xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' <<<"$1"; }
dots() {
  local current=$1 i x
  for i in 1 2 3 4; do
    x=$((64 + (i - 1) * 18))
    if [ "$i" = "$current" ]; then
      printf '  <rect x="%d" y="262" width="22" height="6" rx="3" fill="#0175FF"/>\n' "$x"
    else
      printf '  <rect x="%d" y="262" width="6" height="6" rx="3" fill="#B9D7FF"/>\n' $((x + (i > current ? 16 : 0)))
    fi
  done
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep -v '^#' art/banner-texts.tsv | while IFS=$'\t' read -r slide set headline subline; do
  # The Latin headlines run longer than the Chinese ones: a size smaller keeps them clear of the drawing.
  if [ "$set" = zh ]; then font="WenQuanYi Micro Hei"; size=32; else font="DejaVu Sans"; size=28; fi
  svg="$tmp/banner${slide}_${set}.svg"
  {
    cat <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="640" height="420" viewBox="0 0 640 420">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#DCEBFF"/>
      <stop offset="0.62" stop-color="#F1F7FF"/>
      <stop offset="0.8" stop-color="#FFFFFF"/>
    </linearGradient>
    <linearGradient id="sun" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#FFE08A"/>
      <stop offset="1" stop-color="#FFB43D"/>
    </linearGradient>
  </defs>
  <rect width="640" height="420" fill="#FFFFFF"/>
  <rect width="640" height="330" fill="url(#sky)"/>
SVG
    cat "art/banner${slide}.svg.in"
    printf '  <text x="64" y="140" font-family="%s" font-size="%s" font-weight="bold" fill="#1D2128">%s</text>\n' \
      "$font" "$size" "$(xml_escape "$headline")"
    printf '  <text x="64" y="180" font-family="%s" font-size="16" fill="#61646A">%s</text>\n' \
      "$font" "$(xml_escape "$subline")"
    dots "$slide"
    echo '</svg>'
  } >"$svg"
  render "$svg" "installer_banner${slide}_${set}" 640 420 2x
done
echo "rendered into $(pwd)/$out"
