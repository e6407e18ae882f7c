#!/usr/bin/env bash
# Runs a command inside the build root (made first when it is missing), with the checkout at the
# same path:
#   scripts/in-root.sh COMMAND [ARGUMENTS...]
# Without a command it opens a shell there.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/root.sh
. "$(dirname "$0")/lib/root.sh"
ensure_root
[ $# -gt 0 ] || set -- bash
in_root "$@"
