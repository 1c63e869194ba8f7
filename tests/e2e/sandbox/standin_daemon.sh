#!/bin/sh
# A daemon that only waits, for testing the sandbox itself. It ends on SIGTERM with status 0.
trap 'exit 0' TERM
echo "stand-in daemon up" >&2
while :; do sleep 1 & wait $!; done
