#!/bin/sh
# Run by piuparts in its root after each release upgrade (tests/debian/package-test.sh --upgrade-from):
# the packages that the new release no longer has, which the upgrade left installed, go, as the
# release notes have a till's administrator do. Debian 12's piuparts would otherwise set the root
# back to a state that holds them, which the new release's archive cannot give (libgnutls30 from
# Debian 12 after the 64-bit time transition).
set -e
apt-get -y purge '?and(?installed,?obsolete)'
