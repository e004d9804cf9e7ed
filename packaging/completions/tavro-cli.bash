# bash completion for tavro-cli: its commands, --data-dir, and files for send.
_tavro_cli() {
  local cur prev words cword
  _init_completion || return
  local commands="code pair peers unpair send send-text outbox inbox events call quit probe help"
  local i command=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --data-dir) ((i++)) ;;
      --data-dir=*) ;;
      *) command=${words[i]}; break ;;
    esac
  done
  if [[ $prev == --data-dir ]]; then
    _filedir -d
    return
  fi
  case $command in
    "")
      COMPREPLY=($(compgen -W "$commands --data-dir --help" -- "$cur")) ;;
    send)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--queue" -- "$cur"))
      else
        _filedir
      fi ;;
    outbox)
      COMPREPLY=($(compgen -W "cancel" -- "$cur")) ;;
    probe)
      if [[ $prev == --key ]]; then
        _filedir
      else
        COMPREPLY=($(compgen -W "--key --timeout" -- "$cur"))
      fi ;;
  esac
}
complete -F _tavro_cli tavro-cli
