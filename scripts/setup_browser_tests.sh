#!/usr/bin/env bash
# Installs what the viewer's browser test needs beyond scripts/setup.sh: Debian's
# Chromium, which playwright-core drives (nothing downloads a browser). The
# release test suite runs this as the browser test's set-up.
set -euo pipefail

[ -x /usr/bin/chromium ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends chromium
