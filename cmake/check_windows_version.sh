#!/bin/sh
# Checks what the Windows files say about the systems they run on: every
# DLL and program states Windows 6.0 (Vista) or later in its PE header, as
# subsystem and OS version alike; every program carries a manifest that
# lists Windows 10 and 11 among its supported systems; the command-line tool
# (orvex.exe) states 6.1 and asks for UTF-8 as its code page.
#   check_windows_version.sh <objdump> <file>...
set -u
dump=$1
shift
bad=0
for f in "$@"; do
  header=$("$dump" -p "$f")
  field() { echo "$header" | awk -v k="$1" '$1 == k {print $2; exit}'; }
  sub_major=$(field MajorSubsystemVersion) sub_minor=$(field MinorSubsystemVersion)
  os_major=$(field MajorOSystemVersion) os_minor=$(field MinorOSystemVersion)
  want_minor=0
  [ "$(basename "$f")" = orvex.exe ] && want_minor=1
  if [ "$sub_major.$sub_minor" != "6.$want_minor" ] || [ "$os_major.$os_minor" != "6.$want_minor" ]; then
    echo "$f: states subsystem $sub_major.$sub_minor and OS $os_major.$os_minor, not 6.$want_minor"
    bad=1
  fi
  case "$f" in
    *.exe)
      manifest=$(strings "$f" | sed -n '/<assembly/,/<\/assembly>/p')
      echo "$manifest" | grep -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' ||
        { echo "$f: no manifest naming Windows 10 and 11 as supported"; bad=1; }
      if [ "$(basename "$f")" = orvex.exe ]; then
        echo "$manifest" | grep -q '<activeCodePage[^>]*>UTF-8</activeCodePage>' ||
          { echo "$f: its manifest does not ask for the UTF-8 code page"; bad=1; }
      fi ;;
  esac
done
exit $bad
