#!/usr/bin/env bash
# Builds RE2 and libarchive for the Windows cross build into <dir>/prefix, from Debian's source
# packages: scripts/static-libs.sh windows <dir>, which keeps a finished build.
#   scripts/windows-libs.sh <dir>
set -euo pipefail
exec "$(dirname "$0")/static-libs.sh" windows "$1"
