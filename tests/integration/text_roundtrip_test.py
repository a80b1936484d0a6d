#!/usr/bin/env python3
"""What a page sends is what is stored and what is signed.

A table of texts that JSON writers escape (backslashes, Windows paths, quotes,
control characters, a "\\u" written as text, characters outside the BMP, long
texts) goes through the real service from one client:

  python    Python's json.dumps with its defaults (ensure_ascii: every
            non-ASCII character as \\uXXXX, surrogate pairs beyond the BMP),
            posted over HTTPS as a page posts;
  browser   headless Chromium runs web/kestrova.js (JSON.stringify, which
            writes non-ASCII as it is and escapes only quotes, backslashes
            and control characters).

Each text is stored as a shared value and read back byte for byte, and signed
with GPKI_PureSign (a raw RSA signature, checked with openssl dgst) and with
GPKI_SignData (CMS, checked with openssl cms, whose content must be the
text's UTF-8 bytes). The python client also sends what JSON cannot carry into
a text (a lone surrogate, a NUL) and expects the call refused, the reason
logged and nothing of the PIN in the log.

The service, its token, ports and browser profile come from the helpers of
browser_support.py beside this file; only the Python standard library is used.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import ssl
import sys
import tempfile
import urllib.parse

sys.dont_write_bytecode = True  # nothing of the run lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support as bt  # noqa: E402  (the shared service and browser helpers)
from browser_support import check, fatal, finish  # noqa: E402

PATH_ID = "5D21A7C94E3B4F08A6C2917E0B4D3F65"  # the GPKI card adapter
RSA_KEY = 0x10


def long_text():
    """Half a mebibyte in which every kind of escape recurs."""
    piece = 'C:\\temp\\new "q" \t\n\\u00e4 ä ✓ 😀 𝄞 王 \x01\x1f\x7f </script> '
    return (piece * (512 * 1024 // len(piece.encode("utf-8")) + 1))


TEXTS = [
    ("windows path", "C:\\temp\\new"),
    ("path with non-ASCII", "C:\\Users\\Jürgen\\Documents\\new folder\\träume.txt"),
    ("UNC path", "\\\\server\\share\\n\\t\\r"),
    ("trailing backslash", "ends with \\"),
    ("backslash runs", "\\\\\\ \\\" \\\\\" \\/"),
    ("quotes", 'say "hi" and \'bye\' "'),
    ("control characters", "a\tb\nc\r\nd\x08e\x0cf\x01\x0e\x0f\x1b\x1f\x7f"),
    ("escapes written as text", "\\u00e4 \\ud83d\\ude00 \\n \\t \\\\u0041 \\x41 \\"),
    ("non-ASCII", "ä ✓ Grüße 王小明"),
    ("outside the BMP", "😀 𝄞 𠜎 \U0010FFFF"),
    ("JSON punctuation", '{"a":"b"}, [1,2], : , </script>'),
    ("empty-looking", " "),
    ("long", long_text()),
]

# What JSON writers send but a text cannot hold: refused, never half-decoded.
REFUSED = [
    ("lone high surrogate", "12\ud83d34", "lone surrogate"),
    ("lone low surrogate", "\ude00", "lone surrogate"),
    ("NUL", "a\x00b", "zero character"),
]


# --- checks outside the service ------------------------------------------------------------


def verify_raw(work, name, data, signature_b64, pub):
    data_path = os.path.join(work, f"{name}.data")
    sig_path = os.path.join(work, f"{name}.sig")
    with open(data_path, "wb") as f:
        f.write(data)
    with open(sig_path, "wb") as f:
        f.write(base64.b64decode(signature_b64))
    out = bt.run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig_path, data_path])
    return out.returncode == 0 and "Verified OK" in out.stdout


def verify_cms(work, name, data, cms_b64, ca):
    p7s = os.path.join(work, f"{name}.p7s")
    content = os.path.join(work, f"{name}.content")
    with open(p7s, "wb") as f:
        f.write(base64.b64decode(cms_b64))
    out = bt.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s,
                  "-CAfile", ca, "-purpose", "any", "-out", content])
    if out.returncode != 0:
        print(out.stdout)
        return False
    with open(content, "rb") as f:
        return f.read() == data


def check_outcomes(outcomes, token, work, client):
    """outcomes: one dict per TEXTS row: stored, read (bytes), pure, cms,
    sent (the UTF-8 bytes the client put into its JSON), error."""
    pub = os.path.join(work, "rsa.pub")
    bt.run(["openssl", "x509", "-in", os.path.join(token, "rsa.crt.pem"), "-pubkey", "-noout", "-out", pub])
    ca = os.path.join(token, "ca.crt.pem")
    for index, ((name, text), outcome) in enumerate(zip(TEXTS, outcomes)):
        data = text.encode("utf-8")
        label = f"{client}: {name} ({len(data)} bytes)"
        if not check(outcome.get("error") is None, f"{label}: every call answers ({outcome.get('error')})"):
            continue
        if "sent" in outcome:
            check(outcome["sent"] == data, f"{label}: the client sends the text's UTF-8 bytes")
        check(outcome.get("stored") == b"0", f"{label}: stored as a shared value")
        read = outcome.get("read")
        same = read == data
        if not same and read is not None and len(data) < 200:
            print(f"      sent {data!r}\n      read {read!r}")
        check(same, f"{label}: read back byte for byte")
        check(verify_raw(work, f"{client}-{index}", data, outcome.get("pure", ""), pub),
              f"{label}: openssl verifies GPKI_PureSign over exactly these bytes")
        check(verify_cms(work, f"{client}-{index}", data, outcome.get("cms", ""), ca),
              f"{label}: openssl verifies GPKI_SignData, and its content is these bytes")


def check_log(service):
    log = service.log()
    check(bt.PIN not in log, "no PIN reaches the service's log")
    check("C:\\temp\\new" not in log, "the texts are masked in the log (hidden by their flags)")
    check("Request method error" not in log, "the service refused no request")
    return log


# --- python client -----------------------------------------------------------------------------


class PythonPage:
    """A page that writes its calls with json.dumps' defaults."""

    def __init__(self, bin_dir, port, origin):
        self.context = ssl.create_default_context(cafile=os.path.join(bin_dir, "ARDEQKestrovaRootEC.pem"))
        self.port = port
        self.origin = origin
        self.session = None

    def call(self, function, **params):
        call = {"FunctionName": function, "PathID": PATH_ID, "minServerVersion": "1.0.0.0", **params}
        if self.session:
            call["SessionId"] = self.session
        text = json.dumps(call)  # ensure_ascii: what Python, Java and .NET clients send
        body = "Parameter=" + urllib.parse.quote(base64.b64encode(text.encode("ascii")).decode(), safe="")
        conn = http.client.HTTPSConnection("localhost", self.port, context=self.context, timeout=300)
        try:
            conn.request("POST", "/", body=body, headers={
                "Content-Type": "application/x-www-form-urlencoded", "Origin": self.origin})
            reply = conn.getresponse()
            raw = reply.read()
        finally:
            conn.close()
        # The answer must be JSON that a page's parser reads.
        answer = {k: base64.b64decode(v) for k, v in json.loads(raw).items()}
        if "SessionID" in answer:
            self.session = answer["SessionID"].decode()
        return answer


def case_python(args, root, token, service, ports):
    origin = "http://127.0.0.1:8080"
    page = PythonPage(args.bin_dir, ports[0], origin)
    check(page.call("KestrovaEcho").get("result") == b"0", "python: the session opens")
    outcomes = []
    for index, (name, text) in enumerate(TEXTS):
        outcome = {}
        try:
            outcome["stored"] = page.call("setKestrovaValue", channel=f"rt{index}", domain_list="127.0.0.1",
                                          timeout="0", value=text, value_KestrovaHide="true").get("result")
            outcome["read"] = page.call("getKestrovaValue", channel=f"rt{index}").get("result")
            sign = dict(sOptPIN=bt.PIN, sData=text, sData_KestrovaHide="true", signcodepage="UTF-8",
                        iFlags=str(RSA_KEY), iHashFlag="256")
            outcome["pure"] = page.call("GPKI_PureSign", **sign).get("result", b"").decode()
            outcome["cms"] = page.call("GPKI_SignData", **sign).get("result", b"").decode()
        except (OSError, http.client.HTTPException, ValueError) as e:
            outcome["error"] = repr(e)
        outcomes.append(outcome)
    check_outcomes(outcomes, token, os.path.join(root, "work"), "python")

    for name, text, reason in REFUSED:
        before = service.log().count(reason)
        try:
            page.call("GPKI_PureSign", sOptPIN=bt.PIN, sData=text, signcodepage="UTF-8",
                      iFlags=str(RSA_KEY), iHashFlag="256")
            refused = False
        except (http.client.HTTPException, ConnectionError):
            refused = True
        check(refused, f"python: a call with a {name} is refused")
        check(service.log().count(reason) > before, f"python: the log says why ({reason})")
    check(page.call("getKestrovaValue", channel="rt0").get("result") == TEXTS[0][1].encode(),
          "python: the session serves on after the refusals")
    log = check_log(service)
    check('"sOptPIN": "******"' in log, "the refused calls are logged with their PIN masked")
    page.call("KestrovaRelease")


# --- browser client ------------------------------------------------------------------------------

PAGE_SCRIPT = """
(async () => {
  const m = await import('/kestrova.js');
  const client = new m.KestrovaClient({ ports: %(ports)s, explainComponentErrors: false });
  const texts = %(texts)s;
  const out = [];
  await client.echo();
  for (const [i, text] of texts.entries()) {
    const r = { sent: m.encodeBase64(text) };
    try {
      r.stored = (await client.call("setKestrovaValue",
          { channel: "rt" + i, domain_list: "127.0.0.1", timeout: 0, value: text })).result;
      r.read = m.encodeBase64((await client.call("getKestrovaValue", { channel: "rt" + i })).result ?? "");
      const sign = { sOptPIN: %(pin)s, sData: text, signcodepage: "UTF-8", iFlags: %(key)d, iHashFlag: 256 };
      r.pure = (await client.call("GPKI_PureSign", sign)).result;
      r.cms = (await client.call("GPKI_SignData", sign)).result;
    } catch (e) {
      r.error = String(e.code) + ": " + e.message;
    }
    out.push(r);
  }
  await client.release();
  return JSON.stringify(out);
})()
"""


def case_browser(args, root, token, service, ports, locks):
    page_port = bt.free_ports(1, locks)[0]
    server = bt.start_page_server(args.web_dir, page_port)
    browser = None
    try:
        home = os.path.join(root, "browser-home")
        bt.make_nssdb(home, os.path.join(args.bin_dir, "ARDEQKestrovaRootEC.pem"))
        browser = bt.Browser(args.chromium, home, os.path.join(root, "profile"), [],
                             os.path.join(root, "chromium.txt"))
        session = browser.open_page()
        # Any page of the origin will do: the listing of the web folder.
        browser.send("Page.navigate", {"url": f"http://127.0.0.1:{page_port}/"}, session=session)
        if not bt.wait_until(lambda: browser.evaluate(session, "document.readyState") == "complete", 120):
            fatal("the page of the origin loads")
        script = PAGE_SCRIPT % {"ports": json.dumps(ports), "texts": json.dumps([t for _, t in TEXTS]),
                                "pin": json.dumps(bt.PIN), "key": RSA_KEY}
        reply = browser.send("Runtime.evaluate", {"expression": script, "awaitPromise": True,
                                                  "returnByValue": True}, session=session, cap=900)
        value = reply.get("result", {}).get("value")
        if not check(isinstance(value, str), f"the page runs its calls ({reply.get('exceptionDetails')})"):
            print("\n".join(browser.console()))
            return
        outcomes = []
        for r in json.loads(value):
            outcomes.append({
                "sent": base64.b64decode(r["sent"]),
                "stored": r.get("stored", "").encode(),
                "read": base64.b64decode(r["read"]) if "read" in r else None,
                "pure": r.get("pure", ""),
                "cms": r.get("cms", ""),
                "error": r.get("error"),
            })
        check_outcomes(outcomes, token, os.path.join(root, "work"), "browser")
        check_log(service)
    finally:
        if browser:
            browser.close()
        server.shutdown()
        server.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--client", required=True, choices=["python", "browser"])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--web-dir", required=True)
    parser.add_argument("--make-token", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix=f"kestrova-roundtrip-{args.client}-")
    os.makedirs(os.path.join(root, "work"))
    locks = []
    service = None
    try:
        token = bt.make_token(args.make_token, os.path.join(root, "token"))
        ports = bt.free_ports(3, locks)
        service = bt.Service(args.bin_dir, os.path.join(root, "service"), token, ports)
        if args.client == "python":
            case_python(args, root, token, service, ports)
        else:
            case_browser(args, root, token, service, ports, locks)
    finally:
        if service:
            code = service.stop()
            check(code == 0, f"the service ends with exit code 0 ({code})")
        for fd in locks:
            os.close(fd)
        if bt.failures or os.environ.get("KESTROVA_ITEST_KEEP"):
            print(f"kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
