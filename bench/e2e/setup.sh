#!/usr/bin/env bash
# Installs what the end-to-end benchmark needs beyond the build: the peer alert
# router (Debian's prometheus-alertmanager). Not part of scripts/install-deps: the
# test command does not need it.
#   bench/e2e/setup.sh
set -euo pipefail
if ! command -v prometheus-alertmanager >/dev/null 2>&1; then
    sudo_cmd=
    [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends prometheus-alertmanager
fi
prometheus-alertmanager --version 2>&1 | head -n1
