#!/usr/bin/env bash
# The built DLLs as the Windows loader sees them, read from their export,
# import and resource tables:
#  - zhg_nrmpp.dll exports nrmpp_GetInterface at ordinal 1 and mif_getModInfo
#    at ordinal 2, by name too, and nothing else;
#  - it imports only from KERNEL32.dll, msvcrt.dll and engutil.dll, and from
#    engutil.dll the memory services by ordinal only (23, 25, 26);
#  - it carries a version resource with the given file and product version
#    and internal name zhg_nrmpp;
#  - engutil.dll exports ordinals 23, 25, 26 without names;
#  - no image carries a link timestamp or the paths it was built from, so
#    equal sources give equal images wherever they are built.
#   check_dll.sh OBJDUMP WINDRES zhg_nrmpp.dll engutil.dll VERSION SOURCE_DIR BUILD_DIR
set -euo pipefail
objdump=$1 windres=$2 module=$3 engutil=$4 version=$5 source_dir=$6 build_dir=$7
fail=0
problem() {
  echo "$*"
  fail=1
}

# "ordinal name" per export; name "-" for ordinal-only exports.
exports() {
  "$objdump" -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF; part = "eat"; next }
    /^\[Ordinal\/Name Pointer\] Table/ { part = "names"; next }
    /^$/ { part = "" }
    part == "eat" && /Export RVA/ { sub(/.*\+base\[ */, ""); sub(/\].*/, ""); ordinals[$0] = "-" }
    part == "names" { index_ = $0; sub(/^[^[]*\[ */, "", index_); sub(/\].*/, "", index_)
                      ordinals[index_ + base] = $NF }
    END { for (o in ordinals) print o, ordinals[o] }' | sort -n | tr '\n' ' '
}

# "dll ordinal-or-name" per import; ordinal imports as "#N".
imports() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name:/ { dll = $3; print dll, "(dll)"; next }
    /^$/ { dll = "" }
    dll != "" && /^\t[0-9a-f]+\t/ {
      if ($3 == "<none>" && length($1) == 8 && $1 ~ /^8/) print dll, "#" $2; else print dll, $3 }'
}

timestamp() {  # TimeDateStamp of the PE file header
  local pe
  pe=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
  od -An -tu4 -j $((pe + 8)) -N 4 "$1" | tr -d ' '
}

for image in "$module" "$engutil"; do
  if ! "$objdump" -f "$image" | grep -q 'file format pei-i386'; then
    problem "$(basename "$image") is not a 32-bit PE image"
  fi
  [[ $(timestamp "$image") == 0 ]] || problem "$(basename "$image") carries a link timestamp"
  for dir in "$source_dir" "$build_dir"; do
    if grep -qaF "$dir" "$image"; then problem "$(basename "$image") contains the path $dir"; fi
  done
done
[[ $(basename "$module") == zhg_nrmpp.dll ]] || problem "the module file is $(basename "$module")"
[[ $(basename "$engutil") == engutil.dll ]] || problem "the utility library is $(basename "$engutil")"

found=$(exports "$module")
[[ $found == "1 nrmpp_GetInterface 2 mif_getModInfo " ]] || problem "zhg_nrmpp.dll exports: $found"
found=$(exports "$engutil")
[[ $found == "1 EngutilCreateHeap 2 EngutilDestroyHeap 3 EngutilHeapStats 23 - 25 - 26 - " ]] ||
  problem "engutil.dll exports: $found"

module_imports=$(imports "$module")
dlls=$(awk '$2 == "(dll)" { print $1 }' <<<"$module_imports" | sort | tr '\n' ' ')
[[ $dlls == "KERNEL32.dll engutil.dll msvcrt.dll " ]] || problem "zhg_nrmpp.dll imports from: $dlls"
found=$(awk '$1 == "engutil.dll" && $2 != "(dll)" { print $2 }' <<<"$module_imports" | sort | tr '\n' ' ')
[[ $found == "#23 #25 #26 " ]] || problem "zhg_nrmpp.dll imports from engutil.dll: $found"
grep -q '^KERNEL32.dll DisableThreadLibraryCalls$' <<<"$module_imports" ||
  problem "zhg_nrmpp.dll does not import DisableThreadLibraryCalls"
dlls=$(imports "$engutil" | awk '$2 == "(dll)" { print $1 }' | sort | tr '\n' ' ')
[[ $dlls == "KERNEL32.dll msvcrt.dll " ]] || problem "engutil.dll imports from: $dlls"

# One resource, the version (type 16), and what it says.
resources=$("$objdump" -p "$module" | sed -n '/^The .rsrc Resource Directory section/,/^Resources start/p')
types=$(awk '/Type Table:/ { count = $0; sub(/.*IDs: /, "", count); getline
                             sub(/.*Entry: ID: /, ""); sub(/,.*/, ""); print count, $0 }' <<<"$resources")
[[ $types == "1 0x000010" ]] || problem "zhg_nrmpp.dll resource types (count, first): $types"
grep -q 'Time: 00000000' <<<"$resources" || problem "the resource directory carries a timestamp"
rc=$("$windres" -i "$module" -O rc 2>&1) || problem "$windres cannot read the resources: $rc"
numbers=${version//./, }
for line in "FILEVERSION $numbers" "PRODUCTVERSION $numbers" \
            "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
            "VALUE \"InternalName\", \"zhg_nrmpp\"" "VALUE \"OriginalFilename\", \"zhg_nrmpp.dll\""; do
  grep -qF "$line" <<<"$rc" || problem "the version resource lacks: $line"
done

if [[ $fail == 0 ]]; then echo "DLL interfaces as expected"; fi
exit $fail
