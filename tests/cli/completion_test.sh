#!/bin/bash
# Completes command lines with qv's bash completion as bash would, with the bash-completion
# package loaded and without it, and checks what it offers.
#   completion_test.sh <completion script> <qv>
set -u
script=$1
qv=$2
bash_completion=/usr/share/bash-completion/bash_completion

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" "$work/files/sub" "$work/data"
touch "$work/files/"{edit.json,OLD.JSON,clip.mp4,CAM.MOV,voice.wav,notes.txt,'with space.mp4'}
# The command names come from the real table.
commands=$(XDG_DATA_HOME=$work/data "$qv" commands) || exit 1
pro=$(awk '$1 ~ /^pro/ {print $1}' <<<"$commands" | sort | tr '\n' ' ')
pro=${pro% }
[[ $pro == *probe_media* && $pro == *project_save* ]] || {
    echo "qv commands lists no probe_media or project_save: $commands"
    exit 1
}

# Cases: the line up to the cursor, and what completion offers, sorted.
cases=(
    'qv |call commands export help probe proxy split'
    'qv pr|probe proxy'
    'qv -|--help --version -h'
    'qv --v|--version'
    'qv -- ex|export'
    'qv call pro|'"$pro"
    'qv call paths_|paths_exist'
    'qv call paths_exist |'
    'qv help ex|export'
    'qv commands |'
    'qv export -|--dry-run --help --quiet -h -q'
    'qv export --dry-run |OLD.JSON edit.json sub'
    'qv export -q |OLD.JSON edit.json sub'
    'qv export |OLD.JSON edit.json sub'
    'qv export edit.json |'
    'qv export - |'
    'qv export --q|--quiet'
    'qv probe |CAM.MOV clip.mp4 sub voice.wav with space.mp4'
    'qv probe w|with space.mp4'
    'qv split c|clip.mp4'
    'qv proxy clip.mp4 --height |1080 720'
    'qv proxy --height 1|1080'
    'qv proxy --height 720 |CAM.MOV clip.mp4 sub voice.wav with space.mp4'
    'qv proxy --height=1|1080'
    'qv proxy --height=|1080 720'
    'qv proxy --|--height --help --quiet'
    'qv proxy -q |CAM.MOV clip.mp4 sub voice.wav with space.mp4'
    'qv split -|--help --quiet -h -q'
    'qv export -- |OLD.JSON edit.json sub'
)

run_cases() {
    local mode=$1 failed=0 case line expected got word
    for case in "${cases[@]}"; do
        line=${case%%|*}
        expected=${case#*|}
        # The words as bash splits the line for completion: at blanks, with "=" a word of
        # its own.
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMP_WORDS=()
        for word in $line; do
            while [[ $word == *=* ]]; do
                [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
                COMP_WORDS+=("=")
                word=${word#*=}
            done
            [[ -n $word ]] && COMP_WORDS+=("$word")
        done
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        _qv qv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
        got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
        got=${got% }
        if [[ $got != "$expected" ]]; then
            echo "FAIL ($mode): '$line' offers '$got', expected '$expected'"
            failed=1
        fi
    done
    return $failed
}

cd "$work/files" || exit 1
status=0
(
    # shellcheck source=/dev/null
    source "$script" && run_cases "without bash-completion"
) || status=1
(
    # shellcheck source=/dev/null
    source "$bash_completion" && source "$script" &&
        declare -F _init_completion >/dev/null && run_cases "with bash-completion"
) || status=1
[[ $status == 0 ]] && echo "${#cases[@]} cases passed, each with and without bash-completion"
exit $status
