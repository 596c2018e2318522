#!/bin/sh
# A child that misbehaves in every way a supervisor must survive: it ignores SIGTERM, prints
# invalid UTF-8 and an overlong line, leaves a grandchild holding stdout that writes one endless
# line, and then hangs. Its last process (sleep) holds only descriptors 0, 1 and 2.
trap '' TERM
echo "hello"
printf 'bad \377 utf8 \355\240\200 end\r\n'
head -c 100000 /dev/zero | tr '\0' 'x'
echo
echo "after long"
echo "grandchild next" >&2
( trap '' TERM; exec tr -d '\n' < /dev/zero | tr '\0' 'y' ) &
exec sleep 1000
