#!/usr/bin/env bash
# Renders each manual page with every groff warning turned on; any warning fails.
#   render_test.sh GROFF PAGE...
set -uo pipefail
groff="$1"
shift
status=0
for page in "$@"; do
  if ! warnings="$("$groff" -ww -z -man "$page" 2>&1)" || [ -n "$warnings" ]; then
    echo "FAIL: $page does not render cleanly:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
exit "$status"
