#!/usr/bin/env bash
# Sets up the machine, builds `core` and runs it under the small control program of scripts/run_core.py
# (a mixed proxy port on 127.0.0.1:7890 unless a configuration file is given). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$PWD
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}" --target core
exec python3 scripts/run_core.py --core build/release/core/core "$@"
