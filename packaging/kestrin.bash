# bash completion for kestrin: file names for the Sourcefile and the Destfile; /R only as
# the fifth argument, the place of Value, and /C, /D, /S and /N (or -C, -D, -S and -N)
# from the fifth on.
_kestrin() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local options='/C /D /S /N -C -D -S -N'
    if ((COMP_CWORD <= 2)); then
        compopt -o filenames 2> /dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    elif ((COMP_CWORD >= 5)); then
        ((COMP_CWORD == 5)) && options="/R $options"
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
    fi
}
complete -F _kestrin kestrin
