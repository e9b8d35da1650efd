#!/bin/sh
# Writes the AppImage type-2 mark ("AI", 2) into bytes 8-10 of the runtime's
# ELF header and reads it back. With "libc" as the second argument it also
# checks that the runtime loads no shared library beyond the C library's.
set -eu
runtime=$1
libraries=$2

printf 'AI\002' | dd of="$runtime" bs=1 seek=8 count=3 conv=notrunc status=none
mark=$(od -An -tx1 -j8 -N3 "$runtime" | tr -d ' \n')
if [ "$mark" != 414902 ]; then
    echo "stamp-runtime: $runtime has '$mark' at byte 8, not 414902" >&2
    exit 1
fi

# ldd itself refuses the stamped file (its loader check reads byte 8 as the
# ABI version); started with this variable the loader lists what ldd would.
if [ "$libraries" = libc ]; then
    loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$runtime" | awk '{ print $1 }')
    for lib in $loaded; do
        case ${lib##*/} in
            linux-vdso.so.* | ld-linux*.so.* | libc.so.* | libm.so.* | libpthread.so.* | \
                libdl.so.* | librt.so.*) ;;
            *)
                echo "stamp-runtime: $runtime loads $lib, beyond the C library" >&2
                exit 1
                ;;
        esac
    done
fi
