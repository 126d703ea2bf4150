#!/bin/bash
# update_cases.sh BUILD [CASE...]
# Rewrites the expected stdout, stderr and status of the cases (default: all)
# from a run of BUILD/cli/zhgpp, for review with git diff before committing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
cases=("$@")
if [[ ${#cases[@]} -eq 0 ]]; then
  for dir in "$here"/cases/*/; do cases+=("$(basename "$dir")"); done
fi
for name in "${cases[@]}"; do
  "$here/run_case.sh" "$build/cli/zhgpp" "$here" "$build/tests/cli/fakes" "$name" --update
done
