# Sourced by the scripts: how many jobs a build, ctest or a packaging run may take at once.
# JOBS in the environment (a whole number, 1 or more), else every core of this machine.
build_jobs=${JOBS:-$(nproc)}
if ! [[ $build_jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "scripts/${0##*/}: JOBS must be a whole number of 1 or more, not \"$build_jobs\"" >&2
  exit 2
fi
