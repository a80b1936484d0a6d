#!/bin/sh
# A desktop user's login inside the package test's tree, run as that user
# under Xvfb with a session bus. Starts what the autostart entry names, as a
# desktop session does, then asks the service for a page's echo the way a
# browser would, trusting only the system's CA bundle. Writes "ready" (or
# "failed") into /tmp/session and stays logged in until "done" appears there.
set -u

SESSION=/tmp/session
ENTRY=/etc/xdg/autostart/ardeqkestrova.desktop
PORT=56366
ORIGIN=http://127.0.0.1:8366

failed() {
    echo "$*"
    touch "$SESSION/failed"
    exit 1
}

command=$(sed -n 's/^Exec=//p' "$ENTRY")
[ -n "$command" ] || failed "no Exec line in $ENTRY"
echo "$(id -un) logs in on $DISPLAY; autostart: $command"
$command >"$SESSION/monitor.log" 2>&1 &

# The page's first call: KestrovaEcho, Base64 in the form field "Parameter".
call='{"FunctionName":"KestrovaEcho","PathID":"5D21A7C94E3B4F08A6C2917E0B4D3F65","minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3.10080"}'
parameter=$(printf '%s' "$call" | base64 -w 0)

value() {
    printf '%s' "$answer" | sed -n "s/.*\"$1\" *: *\"\([^\"]*\)\".*/\1/p" | base64 -d 2>/dev/null
}

page_echo() {
    answer=
    tries=0
    while [ $tries -lt 300 ]; do
        # No --cacert, no -k: the root must come from the system's store.
        answer=$(curl -sS --max-time 5 -H "Origin: $ORIGIN" \
                      --data-urlencode "Parameter=$parameter" "https://localhost:$PORT/" 2>"$SESSION/curl.err")
        [ -n "$answer" ] && break
        tries=$((tries + 1))
        sleep 0.1
    done
    [ -n "$answer" ] || failed "no answer on port $PORT: $(cat "$SESSION/curl.err")"
    result=$(value result)
    echo "echo over https://localhost:$PORT/ (system CA bundle): result \"$result\", service $(value ServerVersion), session $(value SessionID)"
    [ "$result" = 0 ] || failed "the echo answered \"$result\": $answer"
}

page_echo

# The session's copy of the adapter lies in the user's own folder.
copy=$(ls -d /var/lib/ARDEQKestrova/"$(id -u)"/Tempfile/Session_*/GpkiCardAdapter.so 2>/dev/null | head -n 1)
[ -n "$copy" ] || failed "no session copy of the adapter below /var/lib/ARDEQKestrova/$(id -u)"
echo "the session's adapter copy: $copy ($(stat -c '%a %U' "$(dirname "$copy")/../.."))"

# The monitor trusted the root in the user's browser database at login.
tries=0
until certutil -L -d "sql:$HOME/.pki/nssdb" 2>/dev/null | grep -q "ARDEQKestrova"; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || failed "the user's NSS database lacks the root"
    sleep 0.1
done
echo "~/.pki/nssdb: $(certutil -L -d "sql:$HOME/.pki/nssdb" | grep ARDEQKestrova | tr -s ' ' | paste -sd ';')"

touch "$SESSION/ready"
# "again": the package was installed anew meanwhile; its monitor must be back.
while [ ! -f "$SESSION/done" ]; do
    if [ -f "$SESSION/again" ]; then
        rm -f "$SESSION/again"
        page_echo
        touch "$SESSION/ready-again"
    fi
    sleep 0.2
done
echo "logged out"
