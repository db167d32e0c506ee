# bash completion for kavu-pathtrace, kavu-element and kavu-gen-network
# (installed as share/bash-completion/completions/kavu-pathtrace, with links for the others).

_kavu_pathtrace()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --protocol) COMPREPLY=($(compgen -W "tcp udp" -- "$cur")); return ;;
        --profile) COMPREPLY=($(compgen -W "echo cpu interface memory perfmon" -- "$cur")); return ;;
        --format) COMPREPLY=($(compgen -W "table json jsonl csv text dot html" -- "$cur")); return ;;
        --topology|--tls-ca|--tls-cert|--tls-key) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --vary) COMPREPLY=($(compgen -W "src-port dst-port" -- "$cur")); return ;;
        --element|--clock|--timeout|--connect-timeout|--tls-server-name|--user) return ;;
        --confidence|--max-flows|--concurrency|--watch|--count) return ;;
        -f|--first-ttl|-m|--max-ttl|-w|--wait|-q|--queries|-t|--tos) return ;;
        -i|--interface) COMPREPLY=($(compgen -W "$(ls /sys/class/net 2>/dev/null)" -- "$cur")); return ;;
    esac
    # SOURCE and DESTINATION are address literals (A.B.C.D[:PORT], [IPV6-ADDRESS][:PORT] or
    # IPV6-ADDRESS): nothing to complete.
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--help --version --element --topology --example --clock --protocol --profile
            --timeout --connect-timeout --format --tls --tls-ca --tls-cert --tls-key --tls-server-name
            --tls-insecure-skip-verify --user --verbose -v --all-paths --vary --confidence --max-flows
            --concurrency --watch --count --report --first-ttl -f --max-ttl -m --wait -w --queries -q
            --tos -t --interface -i --resolve -n" -- "$cur"))
    fi
}
complete -F _kavu_pathtrace kavu-pathtrace

_kavu_element()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --topology|--tls-cert|--tls-key|--tls-client-ca|--credentials|--peers|--peer-ca|--peer-token-file)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --user) COMPREPLY=($(compgen -u -- "$cur")); return ;;
        --clock) COMPREPLY=($(compgen -W "system fixed:" -- "$cur")); return ;;
        --listen|--hash-password|--peer-port|--max-traces|--probes-per-second|--probe-burst|--allow-destination|--peer-tls-name)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--help --version --listen --topology --clock --tls-cert --tls-key --tls-client-ca
            --credentials --hash-password --verbose -v --linux --peer-port --max-traces --probes-per-second --probe-burst
            --allow-destination --user --peers --peer-ca --peer-token-file --peer-tls-name" -- "$cur"))
    fi
}
complete -F _kavu_element kavu-element

_kavu_gen_network()
{
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "fat-tree grid" -- "${COMP_WORDS[1]}"))
    fi
}
complete -F _kavu_gen_network kavu-gen-network
