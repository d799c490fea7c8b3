#!/bin/sh
# Runs a command on a private session bus whose service files come from a
# private $XDG_DATA_HOME, so that tests never touch the user's bus or files.
# $AUTOMATION_TEST_FOLDER is an empty folder for the programs the bus starts.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/automation-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
export XDG_DATA_HOME="$dir/data" AUTOMATION_TEST_FOLDER="$dir/run"
mkdir "$AUTOMATION_TEST_FOLDER"
dbus-run-session -- "$@"
