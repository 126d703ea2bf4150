#!/usr/bin/env bash
# The module's dynamic interface: exactly the two entry points are defined,
# the memory services are left to the loader through libengutil.so, and
# nothing binds them inside the module.
set -euo pipefail
module=$1
fail=0

if [[ $(basename "$module") != zhg_nrmpp.so ]]; then
  echo "the module file is $(basename "$module"), not zhg_nrmpp.so"; fail=1
fi

defined=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
if [[ $defined != "mif_getModInfo nrmpp_GetInterface " ]]; then
  echo "defined dynamic symbols are: $defined"; fail=1
fi
for service in HostAlloc HostRealloc HostFree; do
  if ! nm -D --undefined-only "$module" | grep -qw "$service"; then
    echo "$service is not an undefined dynamic symbol"; fail=1
  fi
done
dynamic=$(readelf -d "$module")
if ! grep -q 'NEEDED.*\[libengutil\.so\]' <<<"$dynamic"; then
  echo "libengutil.so is not NEEDED"; fail=1
fi
if grep -qE 'SYMBOLIC|TEXTREL' <<<"$dynamic"; then
  echo "the module binds its symbols itself or has text relocations"; fail=1
fi
if ! grep -q 'SONAME.*\[zhg_nrmpp\.so\]' <<<"$dynamic"; then
  echo "the module's soname is not zhg_nrmpp.so"; fail=1
fi
if [[ $fail == 0 ]]; then echo "module interface as expected: $defined"; fi
exit $fail
