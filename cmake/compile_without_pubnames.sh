#!/bin/sh
# Compiler launcher of the split-DWARF builds: runs the compile it is given (ccache and the
# compiler), then removes the GNU pubnames sections from the object it wrote. g++ 12 writes them
# with split DWARF whatever -gno-pubnames says; they serve only a linker's --gdb-index, and that
# index was more than half of every linked program. gdb reads the names from the .dwo files.
"$@" || exit
object=
while [ $# -gt 0 ]; do
  case $1 in
    -o) object=$2; shift ;;
  esac
  shift
done
case $object in
  *.o) exec objcopy --remove-section=.debug_gnu_pubnames --remove-section=.debug_gnu_pubtypes "$object" ;;
esac
