# Shared by the scripts that start helpers of their own (a web server, a display, a Wine prefix):
# each is ended by its own process id when the script ends, never by a name or a pattern, which
# would reach the same programs of everyone else on the machine.
# Source after setup.sh; call stop_started from the script's EXIT trap.

started_pids=()

# Ends what the script started, by its ids.
stop_started() {
    local pid
    for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    started_pids=()
}

# wait_for_file FILE [SECONDS]: until FILE exists and is not empty (20 s unless told); fails after.
wait_for_file() {
    local file=$1 tenths=$((${2:-20} * 10))
    while [ ! -s "$file" ]; do
        tenths=$((tenths - 1))
        [ "$tenths" -gt 0 ] || { echo "nothing wrote $file" >&2; return 1; }
        sleep 0.1
    done
}

# serve_folder FOLDER [LOG]: serves FOLDER on 127.0.0.1 and sets served_url to its address. With LOG
# the request lines go there; without, nowhere.
serve_folder() {
    local folder=$1 log=${2:-} port_file
    port_file=$(mktemp -u "${TMPDIR:-/tmp}/updater-port.XXXXXX")
    if [ -n "$log" ]; then
        python3 "$(dirname "${BASH_SOURCE[0]}")/serve.py" "$folder" "$port_file" 2>"$log" &
    else
        python3 "$(dirname "${BASH_SOURCE[0]}")/serve.py" "$folder" "$port_file" --quiet >/dev/null 2>&1 &
    fi
    started_pids+=($!)
    wait_for_file "$port_file"
    served_url=http://127.0.0.1:$(cat "$port_file")
    rm -f "$port_file"
}

# start_display [WIDTHxHEIGHT]: a virtual X server on a display number of its own (Xvfb picks a free
# one and writes it once it accepts clients); exports DISPLAY.
start_display() {
    local size=${1:-1024x768} number_file
    number_file=$(mktemp "${TMPDIR:-/tmp}/updater-display.XXXXXX")
    Xvfb -displayfd 3 -noreset -screen 0 "${size}x24" -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
    started_pids+=($!)
    wait_for_file "$number_file"
    export DISPLAY=:$(tr -dc 0-9 <"$number_file")
    rm -f "$number_file"
}

# start_wine PREFIX: a fresh 64-bit Wine prefix in PREFIX (made here), booted and settled; exports
# WINEPREFIX and the settings the tests run with and sets wine to the loader. The prefix's desktop
# process serves every program of its session, so a display the programs need is started first.
start_wine() {
    export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" WINEARCH=win64
    wine=/usr/lib/wine/wine64
    command -v wine64 >/dev/null && wine=$(command -v wine64)
    wineserver=/usr/lib/wine/wineserver
    command -v wineserver >/dev/null && wineserver=$(command -v wineserver)
    mkdir -p "$WINEPREFIX"
    timeout 300 "$wine" wineboot --init >"$WINEPREFIX.boot.log" 2>&1 ||
        { cat "$WINEPREFIX.boot.log"; return 1; }
    rm -f "$WINEPREFIX.boot.log"
    timeout 60 "$wineserver" -w 2>/dev/null || true
}

# Ends the prefix's Wine server and with it every program of that prefix, and no other.
stop_wine() {
    [ -n "${WINEPREFIX:-}" ] && [ -n "${wineserver:-}" ] && "$wineserver" -k 2>/dev/null || true
}

# build_windows_tests ARCH [TARGET...]: the Windows layer's test programs, cross-built with mingw-w64
# into build/win-ARCH (all of them unless targets are named).
build_windows_tests() {
    local arch=$1 target
    shift
    cmake -S tests/windows -B "build/win-$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-$arch.cmake" >/dev/null
    if [ $# -eq 0 ]; then
        cmake --build "build/win-$arch"
    else
        for target in "$@"; do cmake --build "build/win-$arch" --target "$target" >/dev/null; done
    fi
}

# window_button LAYOUT NAME [LISTED_PATH...]: "X Y", the centre of the update window's button NAME in
# window coordinates, as LAYOUT (the window-layout program) lays the window out with those paths.
window_button() {
    local layout=$1 name=$2
    shift 2
    QT_QPA_PLATFORM=offscreen "$layout" "$@" 2>/dev/null | awk -v name="$name" '$1 == name { print $2, $3; exit }'
}
