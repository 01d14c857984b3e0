#!/bin/sh
# The manual page renders without a warning, and the usage summary that
# -help prints says what the manual's SYNOPSIS says.
# usage: manual_check.sh BOXCARVE MANUAL
set -eu
boxcarve=$1
manual=$2

warnings=$(groff -man -t -ww -z "$manual" 2>&1)
if [ -n "$warnings" ]; then
  printf 'groff warns about %s:\n%s\n' "$manual" "$warnings"
  exit 1
fi

# Both as one line of words, the manual's without roff's hyphen escapes.
synopsis=$(groff -man -Tascii -rLL=400n "$manual" 2>/dev/null | sed 's/.\x08//g' |
  sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | sed '1d;$d' | tr -s ' \n' '  ')
usage=$("$boxcarve" -help | sed -n '1,/^$/p' | sed 's/^usage://' | tr -s ' \n' '  ')
if [ "$(echo $synopsis)" != "$(echo $usage)" ]; then
  printf 'the manual says:\n  %s\n-help says:\n  %s\n' "$(echo $synopsis)" "$(echo $usage)"
  exit 1
fi
