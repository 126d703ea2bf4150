#!/bin/bash
# run_case.sh ZHGPP ROOT FAKES NAME [--update]
# Runs zhgpp as the case directory ROOT/cases/NAME describes and compares
# what it does with what was reviewed:
#   args    the arguments, one per line (@FAKES@ stands for the directory of
#           the fake modules); the program runs in ROOT, so paths such as
#           inputs/mixed.txt are relative to it
#   stdin   standard input (default: none)
#   stdout  expected standard output (default: empty)
#   stderr  expected standard error (default: empty)
#           (in both, the directory of the fake modules reads @FAKES@)
#   status  expected exit status (default: 0)
# With --update the files stdout, stderr and status are written from the run
# instead, for review before they are committed.
set -u
zhgpp=$1 root=$2 fakes=$3 name=$4 update=${5:-}
dir=$root/cases/$name
[[ -d $dir ]] || { echo "no case $name in $root/cases"; exit 2; }

args=()
if [[ -f $dir/args ]]; then
  while IFS= read -r line || [[ -n $line ]]; do args+=("${line//@FAKES@/$fakes}"); done <"$dir/args"
fi
stdin=/dev/null
[[ -f $dir/stdin ]] && stdin=$dir/stdin

got=$(mktemp -d)
trap 'rm -rf "$got"' EXIT
(cd "$root" && exec "$zhgpp" "${args[@]}" <"$stdin" >"$got/stdout" 2>"$got/stderr")
echo $? >"$got/status"
for part in stdout stderr; do
  sed -i "s|$fakes|@FAKES@|g" "$got/$part"
done

if [[ $update == --update ]]; then
  for part in stdout stderr; do
    if [[ -s $got/$part ]]; then cp "$got/$part" "$dir/$part"; else rm -f "$dir/$part"; fi
  done
  if [[ $(<"$got/status") == 0 ]]; then rm -f "$dir/status"; else cp "$got/status" "$dir/status"; fi
  echo "updated $name"
  exit 0
fi

failed=0
for part in status stdout stderr; do
  expected=$dir/$part
  if [[ ! -f $expected ]]; then
    expected=$got/empty.$part
    if [[ $part == status ]]; then echo 0 >"$expected"; else : >"$expected"; fi
  fi
  if ! diff -u --label "expected $part" --label "$part of zhgpp ${args[*]}" "$expected" "$got/$part"; then
    failed=1
  fi
done
exit $failed
