#!/bin/sh
# Fails if a DLL can name a kernel object: it imports a function that
# creates or opens a named mapping, mutex, semaphore, timer, pipe or
# mailslot, or it holds a name in the Local\ or Global\ namespace. Such an
# object could be opened by another process, or created by one first. The
# unnamed events and semaphores of the runtime, and the opening of the
# system's debug-output event, are not such objects.
#   check_named_objects.sh <objdump> <dll>...
set -u
dump=$1
shift
bad=0
for dll in "$@"; do
  imports=$("$dump" -p "$dll" | sed -n '/^\tDLL Name:/,$p' | awk 'NF >= 3 && $1 ~ /^[0-9a-f]+$/ {print $3}')
  for name in $imports; do
    case "$name" in
      CreateFileMapping* | OpenFileMapping* | CreateMutex* | OpenMutex* | OpenSemaphore* | \
      CreateWaitableTimer* | OpenWaitableTimer* | CreateNamedPipe* | CreateMailslot* | \
      CreatePrivateNamespace* | OpenPrivateNamespace* | CreateBoundaryDescriptor* | OpenEventA)
        echo "$dll imports $name"
        bad=1 ;;
    esac
  done
  if strings -e l "$dll" | grep -qiE '^(Local|Global|Session)\\'; then
    echo "$dll holds a kernel object name: $(strings -e l "$dll" | grep -iE '^(Local|Global|Session)\\' | head -n 3)"
    bad=1
  fi
done
exit $bad
