#!/bin/sh
# Usage (inside a copy of a release's root, by tests/debian/package-test.sh):
#   autopkgtest-in-root.sh OUTPUT DEB DSC
# The source package's tests on the binary package, the testbed being this root itself (autopkgtest's
# null runner); autopkgtest installs the package here with apt. Then the program's libraries, looked
# up here: the release's own, not the machine's. Its logs go to OUTPUT.
set -eu
apt-get update -q
apt-get install -q -y --no-install-recommends autopkgtest
autopkgtest --output-dir "$1" "$2" "$3" -- null
ldd /usr/bin/kellnerschloss >"$1/ldd" 2>&1
