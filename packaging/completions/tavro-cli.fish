# fish completion for tavro-cli: its commands, --data-dir, and files for send.
set -l commands code pair peers unpair send send-text outbox inbox events call quit probe help
complete -c tavro-cli -f
complete -c tavro-cli -l data-dir -r -a '(__fish_complete_directories)' -d 'the data folder of the program to talk to'
complete -c tavro-cli -l help -d 'show the usage text'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a code -d 'show a pairing code and wait'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a pair -d 'pair with the device that shows CODE'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a peers -d 'list the paired devices'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a unpair -d 'forget a paired device'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a send -d 'send files and folders'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a send-text -d 'send a text or link'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a outbox -d 'what waits for a device'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a inbox -d 'list what arrived'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a events -d 'print page events as JSON lines'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a call -d 'run any command as the page does'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a quit -d 'end the program'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a probe -d 'ask a device directly'
complete -c tavro-cli -n "not __fish_seen_subcommand_from $commands" -a help -d 'show the usage text'
complete -c tavro-cli -n "__fish_seen_subcommand_from send" -F
complete -c tavro-cli -n "__fish_seen_subcommand_from send" -l queue -d 'deliver whenever the device can be reached'
complete -c tavro-cli -n "__fish_seen_subcommand_from outbox" -a cancel
complete -c tavro-cli -n "__fish_seen_subcommand_from probe" -l key -r -F -d 'key file'
complete -c tavro-cli -n "__fish_seen_subcommand_from probe" -l timeout -r -d 'seconds'
