#!/bin/sh
# Includes run downward: a source folder may include itself and the folders
# after it in the list below, never one before it. Prints each include that
# runs upward and fails when there is one.
src="$1"
layers="app engine models shell context net util"
status=0
rank() { i=0; for l in $layers; do [ "$l" = "$1" ] && { echo $i; return; }; i=$((i+1)); done; echo -1; }
for folder in $layers; do
  from=$(rank "$folder")
  for file in "$src/$folder"/*.h "$src/$folder"/*.cpp; do
    [ -f "$file" ] || continue
    for target in $(sed -n 's|^#include "\([a-z_]*\)/.*"|\1|p' "$file"); do
      to=$(rank "$target")
      [ "$to" -lt 0 ] && continue
      if [ "$to" -lt "$from" ]; then echo "$file includes $target/ (above $folder/)"; status=1; fi
    done
  done
done
exit $status
