# Helpers shared by the benchmark scripts; sourced, never run.

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# The peak resident memory in KB of one run of the command.
peakKilobytes() {
    local stats
    stats=$(mktemp)
    /usr/bin/time -o "$stats" -f '%M' "$@" >/dev/null 2>&1 || true
    tail -n 1 "$stats"
    rm -f "$stats"
}

# Median wall time in seconds of COUNT runs of the command after a warm-up,
# each writing a new OUT: only the command itself is inside the timed span.
wallTime() {
    local count=$1 out=$2; shift 2
    rm -f "$out"; "$@" >/dev/null 2>&1 || true
    local times=()
    for ((i = 0; i < count; i++)); do
        rm -f "$out"
        local start=$EPOCHREALTIME
        "$@" >/dev/null 2>&1 || true
        local end=$EPOCHREALTIME
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f", b - a}')")
    done
    rm -f "$out"
    printf '%s\n' "${times[@]}" | median
}

# The processor's model name.
machineName() { lscpu | awk -F: '/Model name/ {gsub(/^ +/, "", $2); print $2; exit}'; }
