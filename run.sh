#!/usr/bin/env bash
# Builds twinseek (installing what is missing) and runs it on the directories
# given; the report is written to twinseek_results.txt in the current directory.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/build.sh" >&2
exec "$here/build/twinseek" "$@"
