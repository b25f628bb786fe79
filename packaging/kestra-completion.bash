# bash completion for kestra: its options, the files its answer options take,
# and folders. Installed as /usr/share/bash-completion/completions/kestra,
# where bash-completion loads it the first time kestra is completed; it needs
# nothing of bash-completion's own and can be sourced on its own too.

# kestra's options, as `kestra --help` lists them: on a change of the options
# in run/main.cpp, change these two lists to match. The first holds the
# options that take a value in the next word (or after '='); the case in
# _kestra says what each value is (a file, or nothing to complete).
_kestra_options_with_value='--erase --add --comment --jobs --keep-old --put-back'
_kestra_options_alone='--dry-run -r --recursive -h --help --version --'

_kestra() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # "--add=FILE": bash splits the word at '=' (COMP_WORDBREAKS), so the
    # option stands one word back from a lone '=' and two back from what
    # follows it; where '=' does not split, the value is completed after the
    # option's own text in the same word.
    local prefix=
    if [[ $cur == = && $prev == --* ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        prefix=$prev=
        cur=${cur#*=}
    fi

    case $prev in
    --add | --comment)
        # A file to read; "-" (standard input) for the comment.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$cur")
        [[ $prev == --comment && -z $cur ]] && COMPREPLY+=("$prefix-")
        return 0
        ;;
    --keep-old | --put-back)
        # The folder the old archives are kept in.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -d -- "$cur")
        return 0
        ;;
    --erase | --jobs)
        # A member name or pattern, which only the archives know; a number.
        return 0
        ;;
    esac

    # Options until "--", folders everywhere.
    local i
    local ended=
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && ended=1
    done
    if [[ -z $ended && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$_kestra_options_with_value $_kestra_options_alone" -- "$cur")
        return 0
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return 0
}
complete -F _kestra kestra
