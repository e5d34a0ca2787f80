#!/bin/sh
# One image the way the server treats it, without the server: the same tools, with the same
# arguments and in the same order. Used by the benchmark through xargs -P.
#   TOOLS=<tool folder> optimize-one.sh advpng|advdef|jpg FILE
# For a PNG the first word names the second tool (the server picks it by the colour chunks).
# cjpeg-mod prints the new JPEG; it replaces the file only when the tool succeeded.
set -e
kind=$1
p=$2
case $kind in
  jpg)
    "$TOOLS/cjpeg-mod" -optimize -quality 67 -sample 1x1 -quant-table 3 "$p" >"$p.new"
    mv -f "$p.new" "$p"
    ;;
  advpng | advdef)
    "$TOOLS/pngquant-mod" "$p" "--output=$p" --quality=10-98 -f
    "$TOOLS/$kind" -z -3 "$p"
    ;;
  *)
    echo "optimize-one.sh: unknown kind $kind" >&2
    exit 2
    ;;
esac
