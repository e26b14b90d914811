# bash completion for kestrin: file names for the Sourcefile and the Destfile, the
# options from the fifth argument on.
_kestrin() {
    local current=${COMP_WORDS[COMP_CWORD]}
    if ((COMP_CWORD <= 2)); then
        compopt -o filenames 2> /dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    elif ((COMP_CWORD >= 5)); then
        mapfile -t COMPREPLY < <(compgen -W '/R /C /D' -- "$current")
    fi
}
complete -F _kestrin kestrin
