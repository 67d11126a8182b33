#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages of the origin and the named proxies when they
# are missing, once, before the interop tests start side by side.  Fails
# without root or when a package cannot be installed.
#
# Usage: install_peers.sh PEER...

set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peers.sh
source "$here/peers.sh"

peers_require_root
peers_install origin "$@"
for peer in origin "$@"; do
    echo "$peer: $(dpkg-query -W -f='${Package} ${Version}' "$(peers_package_of "$peer")")"
done
