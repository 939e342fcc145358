#!/bin/sh
# A shell script app that says READY=1 with the system's systemd-notify, notes
# how that ended in FIXTURE_DIR/notify.rc, and waits to be stopped.
systemd-notify --ready
echo $? > "$FIXTURE_DIR/notify.rc"
exec sleep 60
