# Steps the build and test scripts share; sourced, never run. The caller has
# already changed to the project root.

# How many jobs a build, ctest or pytest runs at once: the cores this process
# may use (taskset counts), or QDL_JOBS.
qdl_jobs() {
  echo "${QDL_JOBS:-$(nproc)}"
}

# Configures build tree DIR with Ninja against .venv's Python, a warning in our
# own code failing the build; further arguments are cmake options. A tree that
# was configured with the same options is left as it is (the build reconfigures
# it itself when a CMakeLists.txt changes).
#   qdl_configure DIR [-DOPTION=VALUE...]
qdl_configure() {
  local dir=$1
  shift
  local args=(-S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DQDL_WARNINGS_AS_ERRORS=ON "$@")
  local stamp=$dir/.qdl-configured-with
  if [ -f "$dir/build.ninja" ] && [ "$(cat "$stamp" 2>/dev/null)" = "${args[*]}" ]; then return; fi
  rm -f "$stamp"
  cmake "${args[@]}" >/dev/null
  echo "${args[*]}" >"$stamp"
}

#   qdl_build DIR [cmake --build options...]
qdl_build() {
  local dir=$1
  shift
  cmake --build "$dir" -j "$(qdl_jobs)" "$@"
}

# Makes the module built in DIR importable from DIR/pkg (PYTHONPATH=DIR/pkg)
# as quendril._quendril_native, without installing it.
qdl_link_module() {
  local dir=$1
  mkdir -p "$dir/pkg/quendril"
  ln -sf "$PWD/$dir/src/py/_quendril_native.abi3.so" "$dir/pkg/quendril/_quendril_native.abi3.so"
}

# The one build under AddressSanitizer and UBSan, with clang: the module, the C++
# tests and micro-benchmarks, and (`--target fuzzers`) the fuzz targets, all from
# the same instrumented engines (scripts/asan.sh and scripts/fuzz.sh use it).
# Light optimisation and line tables only, which compile much faster than -O2 -g
# and keep every test running with file and line in each report; the sources of each
# target compile a few at a time as one unit (QDL_UNITY_BUILD).
QDL_SANITIZED_DIR=build/sanitize
QDL_SANITIZED_BUILD=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
  -DQDL_SANITIZE=ON -DQDL_UNITY_BUILD=ON -DQDL_BUILD_MODULE=ON -DQDL_BUILD_TESTS=ON -DQDL_BUILD_BENCH=ON -DQDL_BUILD_FUZZERS=ON)

# The shared sanitizer runtime the instrumented module needs loaded first (LD_PRELOAD).
qdl_sanitizer_runtime() {
  clang -print-file-name=libclang_rt.asan-x86_64.so
}

# Undefined behaviour fails a run like a crash does.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The Python tests with interpreter PYTHON; further arguments go to pytest.
# Only failed tests keep their temporary folders: a whole run writes about
# 500 MB there, and CI runs the tests three times.
#   qdl_pytest PYTHON [pytest args...]
qdl_pytest() {
  local python=$1
  shift
  "$python" -m pytest -q -p no:cacheprovider -o tmp_path_retention_policy=failed tests/py "$@"
}

# The same, spread over qdl_jobs worker processes (pytest-xdist); a worker
# takes the next test when it is free, so long tests do not hold up the rest.
qdl_pytest_parallel() {
  local python=$1
  shift
  qdl_pytest "$python" -n "$(qdl_jobs)" --dist worksteal "$@"
}

# `phase NAME` ends the phase running, printing its seconds and the CPU seconds
# its commands used (their sum over the cores: on a busy machine the wall time
# grows, the CPU time hardly), and starts NAME; `phase` alone ends it. With
# QDL_PHASE_LOG naming a file, each ended phase is also added there, so a script
# that runs others can list all of their phases.
_qdl_phase=""
_qdl_phase_start=0
_qdl_phase_cpu=0
# Clock ticks of CPU used by this shell's finished commands (with all they waited for).
_qdl_children_ticks() {
  local -a stat
  read -r -a stat <"/proc/$$/stat"
  echo $((stat[15] + stat[16]))
}
phase() {
  local ticks
  ticks=$(_qdl_children_ticks)
  if [ -n "$_qdl_phase" ]; then
    local line
    line=$(printf '%-40s %5d s  %6d s CPU' "$_qdl_phase" $((SECONDS - _qdl_phase_start)) \
      $(((ticks - _qdl_phase_cpu) / $(getconf CLK_TCK))))
    echo "-- $line"
    if [ -n "${QDL_PHASE_LOG:-}" ]; then echo "$line" >>"$QDL_PHASE_LOG"; fi
  fi
  _qdl_phase=${1:-}
  _qdl_phase_start=$SECONDS
  _qdl_phase_cpu=$ticks
  if [ -n "$_qdl_phase" ]; then echo "== $_qdl_phase"; fi
}

# Work started beside the phases at the lowest priority (nice 19, the idle I/O
# class) takes only the CPU they leave idle (tests waiting on a child process or
# sleeping, a build's last link): the phases take as long as they would alone.
# Each job is named; in QDL_BACKGROUND_DIR it leaves NAME.log (its output),
# NAME.pid, NAME.status (its exit status, once it has ended) and its phases in
# `phases`. It is not a child of the shell that starts it, so its CPU time is
# counted in its own phases only; it runs in a process group of its own, which
# qdl_stop_background ends, but in the same session: where the kernel shares
# the CPU between sessions first (autogroups), a session of its own would take
# half of it whatever its priority.
#   qdl_background NAME COMMAND [ARGS...]
qdl_background() {
  local base=$QDL_BACKGROUND_DIR/$1
  shift
  (set -m
    QDL_PHASE_LOG=$QDL_BACKGROUND_DIR/phases nice -n 19 ionice -c 3 \
      bash -c '"${@:2}"; echo $? >"$1.status"' _ "$base" "$@" >"$base.log" 2>&1 &
    echo $! >"$base.pid")
}

# Waits for background job NAME to end, or with MARKER only until that file
# exists (a step of the job done); when the job failed, shows its log and fails.
#   qdl_wait_background NAME [MARKER]
qdl_wait_background() {
  local base=$QDL_BACKGROUND_DIR/$1 marker=${2:-}
  while [ ! -e "$base.status" ] && ! { [ -n "$marker" ] && [ -e "$marker" ]; }; do
    if ! kill -0 "$(cat "$base.pid")" 2>/dev/null && [ ! -e "$base.status" ]; then
      echo "ended without an exit status" >"$base.status"
    fi
    sleep 1
  done
  if [ -e "$base.status" ] && [ "$(cat "$base.status")" != 0 ]; then
    cat "$base.log" >&2
    echo "failed: $1, begun at the lowest priority ($base.log)" >&2
    return 1
  fi
}

# Ends the background jobs still running, each with all it started.
qdl_stop_background() {
  local pid_file
  for pid_file in "${QDL_BACKGROUND_DIR:-/nonexistent}"/*.pid; do
    if [ -e "$pid_file" ]; then kill -- "-$(cat "$pid_file")" 2>/dev/null || true; fi
  done
}
