# shellcheck shell=bash disable=SC2154 # the variables of bench/run.sh
# Sourced by bench/run.sh: its tables, printed from their tab-separated rows, and the same tables over
# several runs. A row is the figure, its cells, the target and whether it was met.

# tables: run.sh's tables, and what they ran on; with --keep also into that folder, for over_runs.
tables() {
    local qt cpu_model memory
    qt=$(dpkg-query -W -f '${Version}' libqt6core6 2>/dev/null || echo unknown)
    cpu_model=$(lscpu | awk -F: '/^Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
    memory=$(awk '/^MemTotal:/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
    echo "$(nproc) x $cpu_model, $memory, Linux $(uname -r), Qt $qt$($smoke && echo ', smoke run'), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end" >"$work/machine"
    if [[ -n $keep ]]; then
        mkdir -p -- "$keep"
        cp -- "$work/machine" "$rows" "$work/peers.tsv" "$keep/"
    fi
    print_tables "$work/machine" "$rows" "$work/peers.tsv"
}

# table HEADER FILE: the rows of FILE as a Markdown table under HEADER (its columns joined by "|"); the
# cells between the figure and the target are aligned to the right.
table() {
    awk -F'\t' -v header="$1" '
        # The width on screen: the dash of a range is three bytes in UTF-8.
        function width(text) { return length(text) - 2 * gsub(/\342\200\223/, "-", text) }
        { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (width($i) > w[i]) w[i] = width($i) } }
        END {
            n = split(header, head, "|")
            for (i = 1; i <= n; i++) if (width(head[i]) > w[i]) w[i] = width(head[i])
            line = "|"; rule = "|"
            for (i = 1; i <= n; i++) {
                line = line sprintf(" %-" w[i] "s |", head[i])
                dashes = ""; for (j = 0; j < w[i]; j++) dashes = dashes "-"
                rule = rule sprintf(" %s |", dashes)
            }
            print line; print rule
            for (r = 1; r <= NR; r++) {
                line = "|"
                for (i = 1; i <= n; i++) {
                    pad = w[i] - width(cell[r, i])
                    right = i >= 2 && i <= n - 2
                    line = line " " sprintf("%" (right ? pad : 0) "s", "") cell[r, i] sprintf("%" (right ? 0 : pad) "s", "") " |"
                }
                print line
            }
        }' "$2"
}

# print_tables MACHINE ROWS PEER-ROWS: what the runs ran on, then each table that has rows.
print_tables() {
    echo
    cat "$1"
    if [[ -s $2 ]]; then
        echo
        table "figure|this program|baseline|ratio|target|met" "$2"
    fi
    if [[ -s $3 ]]; then
        echo
        table "$(peer_header)" "$3"
    fi
}

# over_runs DIR N: the tables of the runs DIR/run1 to DIR/runN in one. Each cell is the median of the
# runs (of an even number, the lower of the middle two) and their range; "met" says in how many runs
# the target was met. The figures are named as in the first run.
over_runs() {
    local dir=$1 runs=$2 file run files
    for file in rows.tsv peers.tsv; do
        files=()
        for ((run = 1; run <= runs; run++)); do files+=("$dir/run$run/$file"); done
        awk -F'\t' -v OFS='\t' '
            FNR == 1 { run++ }
            {
                if (FNR > rows) rows = FNR
                columns[FNR] = NF
                for (i = 1; i <= NF; i++) cell[run, FNR, i] = $i
            }
            END {
                for (r = 1; r <= rows; r++) {
                    n = columns[r]
                    line = cell[1, r, 1]
                    for (i = 2; i <= n; i++) {
                        if (i == n - 1) {
                            v = cell[1, r, i]
                        } else if (i == n) {
                            yes = 0; dashes = 0
                            for (k = 1; k <= run; k++) { yes += cell[k, r, i] == "yes"; dashes += cell[k, r, i] == "-" }
                            v = dashes == run ? "-" : yes " of " run
                        } else {
                            numeric = 1
                            for (k = 1; k <= run; k++) {
                                x = cell[k, r, i]
                                if (x !~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/) numeric = 0
                                for (j = k - 1; j >= 1 && value[j] + 0 > x + 0; j--) value[j + 1] = value[j]
                                value[j + 1] = x
                            }
                            if (!numeric) v = cell[1, r, i]
                            else if (run == 1) v = value[1]
                            else v = value[int((run + 1) / 2)] " (" value[1] "–" value[run] ")"
                        }
                        line = line OFS v
                    }
                    print line
                }
            }' "${files[@]}" >"$dir/$file"
    done
    echo "$(cat "$dir/run$runs/machine"), $runs runs" >"$dir/machine"
    print_tables "$dir/machine" "$dir/rows.tsv" "$dir/peers.tsv"
}
