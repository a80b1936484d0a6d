#!/usr/bin/env python3
"""Real browser against the real service.

Headless Chromium opens the demo page (web/demo/) from a local origin and lets
it run its automatic mode: echo, certificate listing, a wrong and a right PIN,
a CMS and a raw signature, a shared value stored and read back, the release.
The page writes its outcome into the DOM; this script reads it through the
DevTools protocol (over --remote-debugging-pipe, so no WebSocket client is
needed), verifies both signatures with OpenSSL against the token's
certificate, and checks the service's log.

Everything is isolated: the service runs in fresh folders on free ports
(KESTROVA_PORTS, passed to the page as ?ports=a,b,c) with its own SoftHSM2
token, and the browser has a fresh profile and a throw-away HOME whose NSS
database trusts only the root of this build.

Cases (one per run, chosen with --case):
  local     the page's origin is 127.0.0.1, a local origin: no permission is
            involved, the calls simply go through.
  public    the page's origin is made public (--ip-address-space-overrides);
            the Local Network Access permission ("loopbackNetwork" in the
            DevTools protocol) is granted to it with Browser.grantPermissions,
            as a user's "Allow" or an administrator's policy would. The calls
            go through; the private-network preflight that Chromium before
            version 142 sent first is answered by the service as well (sent
            by this script, since today's Chromium no longer sends one).
  denied    the same public origin with the permission denied: the page must
            show a plain error and the service must see no call at all.
  runscript scripts/run against this build: it makes its token, starts the
            service and the page server, prints what to open, serves the page,
            and Ctrl-C (SIGINT to its process group) stops everything.

The page's states clicked through (and a card in a reader) are in
browser_states_test.py; the helpers both use are browser_support.py's.

Only the Python standard library is used; chromium, openssl and certutil come
from Debian packages (scripts/install-deps).
"""
import base64
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import (BAD_PIN, PAGE_CAP, PIN, SIGN_TEXT, START_CAP, Browser, check,
                             failures, fatal, finish, free_ports, listening, make_nssdb,
                             make_token, parse_args, run, run_page, Service, start_page_server,
                             wait_until)  # noqa: E402


# --- verification outside the browser ----------------------------------------------------------


def pem_of(der_b64):
    body = "\n".join(der_b64[i:i + 64] for i in range(0, len(der_b64), 64))
    return f"-----BEGIN CERTIFICATE-----\n{body}\n-----END CERTIFICATE-----\n"


def der_of_pem_file(path):
    out = subprocess.run(["openssl", "x509", "-in", path, "-outform", "DER"], stdout=subprocess.PIPE, check=True)
    return out.stdout


def verify_signatures(report, token, work, key):
    """Both signatures, checked by OpenSSL: the raw one against the token's
    certificate of the chosen key, the CMS one against the token's authority."""
    cert_file = os.path.join(token, f"{key}.crt.pem")
    data = SIGN_TEXT.encode("utf-8")
    data_path = os.path.join(work, "data.txt")
    with open(data_path, "wb") as f:
        f.write(data)

    pure = report.get("pureSign", {})
    if check(pure.get("ok") is True, f"the page made a raw signature (GPKI_PureSign, {key})"):
        check(pure.get("data") == SIGN_TEXT, "the page signed the text it was given")
        check(base64.b64decode(pure.get("certificate", "")) == der_of_pem_file(cert_file),
              f"the page names the token's {key} certificate as signer")
        sig_path = os.path.join(work, "signature.bin")
        with open(sig_path, "wb") as f:
            f.write(base64.b64decode(pure["signature"]))
        pub_path = os.path.join(work, "signer.pub")
        run(["openssl", "x509", "-in", cert_file, "-pubkey", "-noout", "-out", pub_path])
        out = run(["openssl", "dgst", "-sha256", "-verify", pub_path, "-signature", sig_path, data_path])
        check(out.returncode == 0 and "Verified OK" in out.stdout,
              f"openssl dgst -verify accepts the raw signature ({out.stdout.strip()})")
        tampered = os.path.join(work, "tampered.txt")
        with open(tampered, "wb") as f:
            f.write(data + b".")
        out = run(["openssl", "dgst", "-sha256", "-verify", pub_path, "-signature", sig_path, tampered])
        check(out.returncode != 0, "the same signature does not fit other data")

    cms = report.get("signData", {})
    if check(cms.get("ok") is True, f"the page made a CMS signature (GPKI_SignData, {key})"):
        p7s = os.path.join(work, "signature.p7s")
        with open(p7s, "wb") as f:
            f.write(base64.b64decode(cms["signature"]))
        content = os.path.join(work, "content.out")
        out = run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s,
                   "-CAfile", os.path.join(token, "ca.crt.pem"), "-purpose", "any", "-out", content])
        check(out.returncode == 0, f"openssl cms -verify accepts the SignedData ({out.stdout.strip()})")
        if os.path.exists(content):
            with open(content, "rb") as f:
                check(f.read() == data, "the SignedData carries the UTF-8 bytes of the text")
        signer = os.path.join(work, "signer-from-cms.pem")
        run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s, "-noverify",
             "-signer", signer, "-out", "/dev/null"])
        if os.path.exists(signer):
            check(der_of_pem_file(signer) == der_of_pem_file(cert_file),
                  f"the SignedData's signer is the token's {key} certificate")


def check_common(report, service, token, work, key, origin):
    echo = report.get("echo", {})
    check(echo.get("ok") is True and echo.get("serverVersion") == "1.0.22.0804",
          f"echo answers the service version ({echo})")
    check(bool(echo.get("libVersion")), "echo answers the adapter version")
    check(re.fullmatch(r"[0-9A-Z]{8}_SID", echo.get("sessionId") or "") is not None,
          "the page holds the session identifier the service made")

    certs = report.get("certificates", {})
    listed = certs.get("list", []) if certs.get("ok") else []
    check(len(listed) == 2, f"the page lists the token's two certificates ({len(listed)})")
    by_serial = {c.get("serial"): c for c in listed}
    check(set(by_serial) == {"0A1B2C3D4E5F6071", "0B1C2D3E4F506172"}, f"serial numbers {sorted(by_serial)}")
    for c in listed:
        check("王小明" in c.get("subject", "") and "Kestrova Test Authority" in c.get("issuer", ""),
              f"subject and issuer of {c.get('serial')} arrive as UTF-8 text")
        check(re.match(r"\d{4}-\d\d-\d\d", c.get("notBefore", "")) is not None
              and re.match(r"\d{4}-\d\d-\d\d", c.get("notAfter", "")) is not None,
              f"validity of {c.get('serial')} ({c.get('notBefore')} .. {c.get('notAfter')})")
    rsa = by_serial.get("0A1B2C3D4E5F6071")
    if rsa:
        check(base64.b64decode(rsa["certificate"]) == der_of_pem_file(os.path.join(token, "rsa.crt.pem")),
              "the listed RSA certificate is the token's")

    check(report.get("pin", {}).get("ok") is True, "the right PIN is accepted")
    verify_signatures(report, token, work, key)

    check(report.get("storeValue", {}).get("ok") is True, "a shared value is stored")
    check(report.get("readValue", {}).get("value") == report.get("expectedValue")
          and "王小明" in (report.get("expectedValue") or ""),
          "the shared value reads back unchanged (UTF-8)")
    check(report.get("release", {}).get("ok") is True, "the page releases its session")

    log = service.log()
    check(f"Origin: {origin}" in log, f"the service saw the page's origin {origin}")
    check(log.count("Generate new session id") == 1,
          f"every call after the first carried the session ({log.count('Generate new session id')} made)")
    check("Release session index: " in log, "the service released the session's adapter")
    check(PIN not in log and BAD_PIN not in log, "no PIN reaches the service's log")
    check(SIGN_TEXT not in log and "王小明 >>>>>" not in log,
          "neither the signed text nor the shared value reaches the service's log (hidden by the client)")
    check("sData: ****" in log or "sData: *" in log, "the log shows the signed text masked")
    check("Request method error" not in log, "the service refused no request of the browser")


# --- cases ---------------------------------------------------------------------------------------------


def case_page(args, case):
    root = tempfile.mkdtemp(prefix=f"kestrova-browser-{case}-")
    locks = []
    service = server = browser = None
    try:
        token = make_token(args.make_token, os.path.join(root, "token"))
        ports = free_ports(5, locks)
        service_ports, page_port, dead_port = ports[:3], ports[3], ports[4]
        service = Service(args.bin_dir, os.path.join(root, "service"), token, service_ports)
        server = start_page_server(args.web_dir, page_port)
        origin = f"http://127.0.0.1:{page_port}"

        home = os.path.join(root, "browser-home")
        make_nssdb(home, os.path.join(args.bin_dir, "ARDEQKestrovaRootEC.pem"))
        extra = []
        if case in ("public", "denied"):
            # The page server counts as a public web site from here on.
            extra.append(f"--ip-address-space-overrides=127.0.0.1:{page_port}=public")
        browser = Browser(args.chromium, home, os.path.join(root, "profile"), extra,
                          os.path.join(root, "chromium.txt"))
        if case == "public":
            # What the user's "Allow" (or the LoopbackNetworkAllowedForUrls
            # policy) gives the site: the loopback-network permission.
            browser.send("Browser.grantPermissions", {"origin": origin, "permissions": ["loopbackNetwork"]})
        elif case == "denied":
            browser.send("Browser.setPermission", {"origin": origin, "permission": {"name": "loopback-network"},
                                                   "setting": "denied"})

        key = "ec" if case == "public" else "rsa"
        # From a public origin the page is first sent to a port nobody
        # serves: the client must go on to the next one.
        page_ports = [dead_port, *service_ports[1:]] if case == "public" else service_ports
        query = {"ports": ",".join(map(str, page_ports)), "auto": "1", "pin": PIN, "text": SIGN_TEXT, "key": key}
        if case == "local":
            query["badpin"] = BAD_PIN
        url = f"{origin}/demo/?{urllib.parse.urlencode(query)}"
        session, state, report = run_page(browser, url)
        screenshot = browser.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                                  session=session)
        with open(os.path.join(root, "page.png"), "wb") as f:
            f.write(base64.b64decode(screenshot["data"]))

        if case == "denied":
            check(state == "failed", f"the page ends its run ({state})")
            echo = report.get("echo", {})
            check(echo.get("ok") is False and echo.get("code") == "blocked",
                  f"the page reports the denied permission as such ({echo.get('code')})")
            shown = browser.evaluate(session, "document.getElementById('msg-service').textContent") or ""
            check("permission" in shown and "local network" in shown,
                  f"the page shows a plain error: {shown[:120]!r}")
            status = browser.evaluate(session, "document.getElementById('status').textContent") or ""
            check(status == "Blocked by the browser", f"the status says so ({status!r})")
            check("Release Mode" not in service.log() and "Origin: " not in service.log(),
                  "no call reached the service")
        else:
            check(state == "done", f"the page runs every step ({state})")
            if case == "local":
                bad = report.get("badPin", {})
                check(bad.get("ok") is False and bad.get("code") == "61011" and bad.get("detail") == "63008",
                      f"a wrong PIN is refused as 61011 / 63008 ({bad.get('code')} / {bad.get('detail')})")
                check("PIN incorrect" in (bad.get("message") or ""), f"and shown plainly: {bad.get('message')!r}")
                shown = bad.get("shown") or ""
                # SoftHSM2 raises "count low" after a wrong PIN (it never locks).
                check(shown.startswith("Check the PIN and enter it again") and shown.endswith("61011/63008")
                      and "reports 2 tries left" in shown and bad.get("triesLeft") == 2,
                      f"the page says the tries the token reports, advice first, codes last ({shown!r})")
            check_common(report, service, token, os.path.join(root, "service"), key, origin)
            if case == "local":
                check_encoding(browser, session)
                check_size_limit(browser, session, service_ports)
            if case == "public":
                check(report.get("echo", {}).get("port") == service_ports[1],
                      "the client skips a port without a service and stays with the one that answered")
                legacy_preflight(args, service_ports[0], origin)

        if failures:
            print("\n".join(browser.console()))
            print(json.dumps(report, ensure_ascii=False)[:4000])
    finally:
        if browser:
            browser.close()
        if server:
            server.shutdown()
            server.server_close()
        if service:
            code = service.stop()
            check(code == 0, f"the service ends with exit code 0 ({code})")
        for fd in locks:
            os.close(fd)
        if failures or os.environ.get("KESTROVA_ITEST_KEEP"):
            print(f"kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def check_encoding(browser, session):
    """The form body kestrova.js builds in the browser: "+", "/" and "=" of
    the Base64 text percent-encoded, the JSON intact."""
    value = "ü>>>>>?????王"
    result = browser.send("Runtime.evaluate", {
        "expression": f"import('/kestrova.js').then(m => m.encodeCall({{FunctionName: 'x', value: {json.dumps(value)}, n: 5}}))",
        "awaitPromise": True, "returnByValue": True}, session=session)
    body = result.get("result", {}).get("value") or ""
    check(body.startswith("Parameter=") and "%2B" in body and "%2F" in body and "+" not in body
          and "/" not in body, f"kestrova.js percent-encodes the Base64 text ({body[:60]}...)")
    decoded = json.loads(base64.b64decode(urllib.parse.unquote(body[len("Parameter="):])).decode("utf-8"))
    check(decoded == {"FunctionName": "x", "value": value, "n": "5"},
          "and the JSON inside is the call, numbers as texts")


SIZE_LIMIT_PROBE = """(async () => {
  const m = await import('/kestrova.js');
  const ports = %s;
  const limit = m.MAX_PARAMETER_TEXT;
  const client = new m.KestrovaClient({ ports, hideKeys: [] });
  await client.echo();
  // The JSON of a call whose Base64 text is `limit` characters long: 3/4 of
  // it, since `limit` is a multiple of 4.
  const call = (pad) => ({ pad, FunctionName: 'KestrovaEcho', PathID: client.pathId,
    minServerVersion: client.minServerVersion, SessionId: client.sessionId });
  const padFor = (base64Length) => 'a'.repeat(base64Length * 3 / 4 - JSON.stringify(call('')).length);
  const outcome = async (c, pad) => {
    try { const a = await c.call('KestrovaEcho', { pad }); return { ok: true, result: a.result }; }
    catch (e) { return { ok: false, code: e.code, reason: e.reason, message: e.message }; }
  };
  const atLimit = await outcome(client, padFor(limit));
  const over = await outcome(client, padFor(limit) + 'a');
  // The same call sent anyway: the service closes the connection.
  const blind = new m.KestrovaClient({ ports, hideKeys: [], maxParameterText: limit + 4 });
  await blind.echo();
  blind.sessionId = client.sessionId;
  const sent = await outcome(blind, padFor(limit) + 'a');
  return JSON.stringify({ atLimit, over, sent });
})()"""


def check_size_limit(browser, session, service_ports):
    """The client's count of the service's 16 MiB limit agrees with the
    service: a call of exactly the limit is answered, one more byte is
    refused by the client with the limit named, and sent anyway the service
    closes the connection."""
    result = browser.send("Runtime.evaluate", {"expression": SIZE_LIMIT_PROBE % json.dumps(service_ports),
                                               "awaitPromise": True, "returnByValue": True},
                          session=session, cap=PAGE_CAP)
    probe = json.loads(result.get("result", {}).get("value") or "{}")
    check(probe.get("atLimit", {}).get("ok") is True,
          f"a call of exactly 16 MiB of Base64 is answered ({probe.get('atLimit')})")
    over = probe.get("over", {})
    check(over.get("code") == "too-large" and "at most 16 MiB" in (over.get("message") or ""),
          f"one byte more is refused by the client, the limit named ({(over.get('message') or '')[:120]!r})")
    sent = probe.get("sent", {})
    check(sent.get("code") == "unreachable" and sent.get("reason") == "closed",
          f"sent anyway, the service closes the connection ({sent.get('code')}, {sent.get('reason')})")


def legacy_preflight(args, port, origin):
    """The private-network preflight Chromium sent before Local Network Access
    (and still the path of older browsers): answered with 204 and the CORS
    headers for the public origin, then the call itself is served."""
    context = ssl.create_default_context(cafile=os.path.join(args.bin_dir, "ARDEQKestrovaRootEC.pem"))
    conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=120)
    conn.request("OPTIONS", "/", headers={
        "Origin": origin,
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Private-Network": "true",
    })
    reply = conn.getresponse()
    body = reply.read()
    check(reply.status == 204 and body == b"", f"the private-network preflight gets 204 ({reply.status})")
    check(reply.getheader("Access-Control-Allow-Origin") == origin
          and reply.getheader("Access-Control-Allow-Private-Network") == "true"
          and reply.getheader("Access-Control-Allow-Methods") == "POST",
          "with Allow-Origin, Allow-Private-Network and Allow-Methods")
    conn.close()




def check_port_lists(args):
    """KESTROVA_PORTS read by scripts/run as the service reads it (sscanf
    "port=%d %d %d", each 1..65535, else the fixed ports), and said."""
    table = [
        ("port=abc 99999 57406", "56366 56386 56406", '"abc" is not a number'),
        ("port=57366 99999 57406", "56366 56386 56406", "99999 is not a port"),
        ("port=57366 57386", "56366 56386 56406", "not three"),
        ("57366 57386 57406", "56366 56386 56406", 'does not begin with "port="'),
        ("port=0 1 2", "56366 56386 56406", "0 is not a port"),
        ("port=57366,57386,57406", "56366 56386 56406", "is not a number"),
        ("port=57366 57386 57406", "57366 57386 57406", "uses the ports of KESTROVA_PORTS"),
        ("port= +057366\t57386 57406 later", "57366 57386 57406", 'ignores "later"'),
    ]
    for given, used, said in table:
        out = run(["bash", args.run_script, "--check-ports"], env=dict(os.environ, KESTROVA_PORTS=given))
        lines = out.stdout.strip().splitlines()
        check(out.returncode == 0 and lines and lines[-1] == used and said in out.stdout,
              f"KESTROVA_PORTS={given!r}: {used} used, and said ({' / '.join(lines)[:200]})")





def case_runscript(args):
    """scripts/run as a newcomer meets it: output, page, Ctrl-C."""
    check_port_lists(args)
    root = tempfile.mkdtemp(prefix="kestrova-browser-runscript-")
    locks = []
    proc = None
    try:
        ports = free_ports(4, locks)
        service_ports, page_port = ports[:3], ports[3]
        build_dir = os.path.dirname(args.bin_dir)
        env = dict(os.environ,
                   HOME=os.path.join(root, "home"),
                   KESTROVA_PORTS="port=" + " ".join(map(str, service_ports)),
                   KESTROVA_DEMO_PORT=str(page_port))
        os.makedirs(env["HOME"])
        # Firefox ESR's profiles as Debian makes them: listed in profiles.ini
        # under ~/.config/mozilla/firefox; one listed folder does not exist.
        firefox_dir = os.path.join(env["HOME"], ".config", "mozilla", "firefox")
        os.makedirs(os.path.join(firefox_dir, "k3x9.default-esr"))
        with open(os.path.join(firefox_dir, "profiles.ini"), "w") as f:
            f.write("[Install4F96D1932A9F858E]\nDefault=k3x9.default-esr\n\n"
                    "[Profile1]\nName=default\nIsRelative=1\nPath=gone.default\n\n"
                    "[Profile0]\nName=default-esr\nIsRelative=1\nPath=k3x9.default-esr\nDefault=1\n\n"
                    "[General]\nStartWithLastProfile=1\nVersion=2\n")
        output_path = os.path.join(root, "run-output.txt")
        output = open(output_path, "w")
        # The lock files only kept other tests off the ports; the script's
        # service needs them free, which they are.
        proc = subprocess.Popen(["bash", args.run_script, build_dir], env=env, stdin=subprocess.DEVNULL,
                                stdout=output, stderr=subprocess.STDOUT, start_new_session=True)

        def text():
            with open(output_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        # The banner ends with what the worker did for the browsers' trust.
        if not wait_until(lambda: "Browser trust" in text() or proc.poll() is not None, START_CAP):
            fatal("scripts/run comes up")
        wait_until(lambda: "k3x9.default-esr" in text() or proc.poll() is not None, 60)
        out = text()
        print(out)
        check(proc.poll() is None, "scripts/run keeps running")
        page = f"http://127.0.0.1:{page_port}/demo/?ports={','.join(map(str, service_ports))}"
        check(page in out, "it prints the page's address with the ports")
        check(re.search(r"PIN=\d+", out) is not None, "it prints the demo token's PIN")
        check("Chromium (~/.pki/nssdb): added" in out,
              "the worker has made Chromium's NSS database trust the root, and says so")
        check("Firefox (~/.config/mozilla/firefox/k3x9.default-esr): added" in out
              and "gone.default" not in out,
              "and each real Firefox profile's, none for a missing one")
        if os.geteuid() == 0:
            check("System (" not in out and os.path.exists(os.path.join(
                      build_dir, "run", "system-trust", "usr", "local", "share", "ca-certificates",
                      "ARDEQKestrovaRootEC.crt")),
                  "run as root, the system's anchors it would change stay below the run's folder")
        roots = run(["certutil", "-L", "-d", "sql:" + os.path.join(env["HOME"], ".pki", "nssdb")]).stdout
        check("ARDEQKestrova Local Root EC" in roots and "ARDEQKestrova Local Root RSA" in roots,
              "certutil lists both roots in ~/.pki/nssdb")
        with urllib.request.urlopen(page, timeout=60) as reply:
            check(reply.status == 200 and b"demo.js" in reply.read(), "the page server serves the demo page")
        with urllib.request.urlopen(f"http://127.0.0.1:{page_port}/kestrova.js", timeout=60) as reply:
            check(reply.status == 200 and "javascript" in (reply.getheader("Content-Type") or ""),
                  "and kestrova.js as JavaScript")
        context = ssl.create_default_context(cafile=os.path.join(args.bin_dir, "ARDEQKestrovaRootEC.pem"))
        conn = http.client.HTTPSConnection("localhost", service_ports[0], context=context, timeout=120)
        call = base64.b64encode(json.dumps({"FunctionName": "KestrovaEcho",
                                            "PathID": "5D21A7C94E3B4F08A6C2917E0B4D3F65",
                                            "minServerVersion": "1.0.0.0"}).encode()).decode()
        conn.request("POST", "/", body="Parameter=" + urllib.parse.quote(call, safe=""),
                     headers={"Content-Type": "application/x-www-form-urlencoded",
                              "Origin": f"http://127.0.0.1:{page_port}"})
        answer = json.loads(conn.getresponse().read())
        conn.close()
        check(base64.b64decode(answer.get("result", "")) == b"0", "the service it started answers an echo")

        # Ctrl-C: SIGINT to the whole process group, as a terminal sends it.
        os.killpg(proc.pid, signal.SIGINT)
        try:
            code = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"Ctrl-C ends scripts/run with exit code 0 ({code})")
        check(wait_until(lambda: not any(listening(p) for p in [*service_ports, page_port]), 60),
              "nothing listens on the service's or the page's ports any more")
        try:
            os.killpg(proc.pid, 0)
            alive = True
        except ProcessLookupError:
            alive = False
        check(not alive, "no process of the run is left")
        check("stopped" in text(), "it says it stopped")
    finally:
        if proc and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        for fd in locks:
            os.close(fd)
        if failures or os.environ.get("KESTROVA_ITEST_KEEP"):
            print(f"kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def main():
    args = parse_args(__doc__.split("\n")[0], ["local", "public", "denied", "runscript"])
    if args.case == "runscript":
        case_runscript(args)
    else:
        case_page(args, args.case)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
