#!/usr/bin/env bash
# Stands in for pixmean so that the black-box tests run it under valgrind's
# memcheck:
#
#   PIXMEAN_TOOL=tests/memcheck_pixmean.sh PIXMEAN_MEMCHECK_TOOL=build/test/bin/pixmean \
#   PIXMEAN_MEMCHECK_LOGS=some/dir build/test/bin/pixmean_test
#
# Each run's report goes to a log file of its own, so the tool's standard
# streams stay exactly as the tests expect them. An invalid read or write, a
# use of an uninitialised value or a block definitely lost gives status 99,
# which no test expects.
set -euo pipefail
exec valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --log-file="${PIXMEAN_MEMCHECK_LOGS:?}/%p.log" \
    "${PIXMEAN_MEMCHECK_TOOL:?}" "$@"
