#!/usr/bin/env python3
"""The demo page's states, clicked through as a user does, in a real browser
against the real service (the helpers are browser_support.py's).

Cases (one per run, chosen with --case):
  states    Chromium: before detection, detection, PIN, certificates, a
            signature, the service stopped and started again, at a phone's
            width (390 px).
  locked    Chromium: wrong PINs until the token locks, on a token behind the
            module that counts wrong PINs (--locking-module).
  firefox   both flows in headless Firefox ESR over WebDriver BiDi.
  card      wrong PINs until the card locks, on the emulated card of
            harness/card in a reader (pcscd, OpenSC).
"""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import (BAD_PIN, PAGE_CAP, PIN, SIGN_TEXT, Browser, check, ChromiumPage,
                             failures, fatal, finish, Firefox, FirefoxPage, free_ports, make_nssdb,
                             make_nssdb_at, make_token, parse_args, QuietHandler, run, Service,
                             start_page_server, wait_until)  # noqa: E402


# --- the demo's states, clicked through as a user does ------------------------------------------

# Everything a user sees of the page, as JSON text (the same in every browser).
PAGE_STATE = """(() => {
  const shown = (el) => !!el && getComputedStyle(el).display !== 'none' && !el.closest('[hidden]');
  const box = (id) => { const el = document.getElementById(id);
    return { shown: shown(el), text: el.textContent, kind: el.className }; };
  const pill = document.getElementById('status');
  const hiddenShown = [...document.querySelectorAll('[hidden]')]
    .filter((el) => getComputedStyle(el).display !== 'none').map((el) => el.id || el.tagName);
  return JSON.stringify({
    status: pill.textContent, statusKind: pill.className,
    facts: shown(document.getElementById('service-facts')),
    session: document.getElementById('fact-session').textContent,
    service: box('msg-service'), certs: box('msg-certs'), pin: box('msg-pin'), sign: box('msg-sign'),
    value: box('msg-value'), ended: box('msg-session'),
    hint: document.getElementById('verify-hint').textContent,
    signature: document.getElementById('sign-result').value,
    subjects: [...document.querySelectorAll('#cert-table tbody td:nth-child(2) .full')].map((td) => td.textContent),
    hiddenShown,
    width: document.documentElement.scrollWidth, viewport: window.innerWidth,
    wide: [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
      .slice(0, 6).map((el) => `${el.tagName.toLowerCase()}#${el.id}.${el.className}`),
  });
})()"""


def page_state(page):
    return json.loads(page.evaluate(PAGE_STATE) or "{}")


def click(page, button, cap=PAGE_CAP):
    """Clicks a card's button and waits until its call has ended (the page
    disables the button meanwhile)."""
    page.evaluate(f"document.getElementById({json.dumps(button)}).click(), true")
    if not wait_until(lambda: page.evaluate(f"!document.getElementById({json.dumps(button)}).disabled"), cap):
        fatal(f"the call behind {button} ends")
    return page_state(page)


def set_field(page, field, value):
    page.evaluate(f"(document.getElementById({json.dumps(field)}).value = {json.dumps(value)}, true)")


def states_flow(page, name, service, origin, service_ports, token, work):
    """Before detection, detection, PIN, certificates, a signature, the service
    stopped and started again, at a phone's width (390 px)."""
    QuietHandler.failed.clear()
    page.viewport(390, 844)
    page.navigate(f"{origin}/demo/?ports={','.join(map(str, service_ports))}")
    wait_until(lambda: page.evaluate("document.getElementById('port-list').textContent.includes(',')"), PAGE_CAP)

    st = page_state(page)
    check(st["status"] == "Service not checked" and "pill-idle" in st["statusKind"],
          f"{name}: before detection the header says the service is not checked ({st['status']!r})")
    check(not st["facts"], f"{name}: before detection no empty service facts show")
    check(not any(st[k]["shown"] for k in ("service", "certs", "pin", "sign", "value", "ended")),
          f"{name}: before detection no card shows a message")
    check(st["hiddenShown"] == [], f"{name}: every hidden element is hidden ({st['hiddenShown']})")

    st = click(page, "btn-echo")
    check("pill-ok" in st["statusKind"] and "1.0.22.0804" in st["status"] and st["facts"],
          f"{name}: detection turns the header green with the version ({st['status']!r})")

    set_field(page, "pin", PIN)
    st = click(page, "btn-pin")
    check(st["pin"]["shown"] and st["pin"]["kind"] == "message ok" and "PIN accepted" in st["pin"]["text"],
          f"{name}: the PIN is accepted ({st['pin']['text']!r})")

    st = click(page, "btn-certs")
    check(len(st["subjects"]) == 2 and all("organizationIdentifier=NTRTW-12345678" in s for s in st["subjects"])
          and not any("2.5.4.97" in s for s in st["subjects"]),
          f"{name}: subjects name the organisation identifier as text ({st['subjects'][:1]})")

    set_field(page, "sign-text", SIGN_TEXT)
    set_field(page, "sign-format", "cms")
    st = click(page, "btn-sign")
    check(st["sign"]["kind"] == "message ok", f"{name}: a CMS signature is made ({st['sign']['text']!r})")
    check("/dev/stdout" not in st["hint"] and "-out signed.txt" in st["hint"]
          and "build/release/run/token/ca.crt.pem" in st["hint"],
          f"{name}: the CMS hint writes a file and names the authority's certificate ({st['hint'][:160]!r})")
    run_cms_hint(st, token, work)
    st = page_state(page)
    check(st["viewport"] == 390 and st["width"] <= st["viewport"],
          f"{name}: no sideways scrolling at {st['viewport']} px ({st['width']} px wide; {st['wide']})")

    # The service goes away: the next call says so, and what held only in its
    # session (the accepted PIN) is withdrawn.
    check(service.stop() == 0, f"{name}: the service stops cleanly")
    st = click(page, "btn-sign")
    check(st["sign"]["kind"] == "message error" and st["sign"]["text"].startswith("Check that the signing service"),
          f"{name}: a call to the stopped service says what to do ({st['sign']['text'][:80]!r})")
    check(st["status"] == "Service not reachable" and "pill-err" in st["statusKind"],
          f"{name}: the header says the service is not reachable ({st['status']!r})")
    check(st["pin"]["kind"] != "message ok" and "PIN accepted" not in st["pin"]["text"]
          and "Verify the PIN again" in st["pin"]["text"],
          f"{name}: 'PIN accepted' is withdrawn ({st['pin']['text'][:80]!r})")
    check("ended" in st["session"], f"{name}: the facts say the session ended ({st['session']!r})")

    # And comes back: the next call finds it, and every panel shows that call.
    service.start()
    set_field(page, "sign-format", "pure")
    st = click(page, "btn-sign")
    check(st["sign"]["kind"] == "message ok", f"{name}: after the restart the signature is made ({st['sign']['text']!r})")
    check("pill-ok" in st["statusKind"] and "not reachable" not in st["status"],
          f"{name}: the header follows the successful call ({st['status']!r})")
    check("ended" not in st["session"] and st["facts"],
          f"{name}: the service facts show the new session ({st['session']!r})")

    st = page_state(page)
    check(st["viewport"] == 390 and st["width"] <= st["viewport"],
          f"{name}: still no sideways scrolling with every card filled ({st['width']} px; {st['wide']})")
    check(QuietHandler.failed == [], f"{name}: every request of the page was served, favicon included "
                                     f"({QuietHandler.failed})")


def run_cms_hint(st, token, work):
    """The command the page prints for a CMS signature, run as printed, in a
    folder holding the downloads and the authority where make run keeps it."""
    folder = os.path.join(work, "cms-hint")
    os.makedirs(os.path.join(folder, "build", "release", "run", "token"), exist_ok=True)
    shutil.copy(os.path.join(token, "ca.crt.pem"), os.path.join(folder, "build/release/run/token/ca.crt.pem"))
    with open(os.path.join(folder, "signature.p7s"), "wb") as f:
        f.write(base64.b64decode(st["signature"]))
    with open(os.path.join(folder, "data.txt"), "wb") as f:
        f.write(SIGN_TEXT.encode("utf-8"))
    command = st["hint"].split("Check it with OpenSSL: ", 1)[-1].split(" (", 1)[0]
    with open(os.path.join(folder, "signed.txt"), "w") as f:
        f.write("x" * 10000)    # an older, longer file is replaced, not left with a tail
    out = subprocess.run(["bash", "-c", command], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    check(out.returncode == 0, f"the printed CMS command verifies the signature ({command}: {out.stdout.strip()})")


def pin_tries_flow(page, name, origin, service_ports, pin=PIN):
    """A token that counts wrong PINs: each wrong PIN says how many tries are
    left, the advice first and the codes after it; then it is locked, and
    says so plainly, even to the right PIN."""
    page.viewport(1024, 900)
    page.navigate(f"{origin}/demo/?ports={','.join(map(str, service_ports))}")
    wait_until(lambda: page.evaluate("document.getElementById('port-list').textContent.includes(',')"), PAGE_CAP)
    expected = [
        ("reports 2 tries left", "61011/63008"),
        ("one more wrong PIN locks it", "61011/63008"),
        ("the token is locked", "61011/63009"),
    ]
    set_field(page, "pin", BAD_PIN)
    for attempt, (words, codes) in enumerate(expected, 1):
        st = click(page, "btn-pin")
        text = st["pin"]["text"]
        check(st["pin"]["kind"] == "message error" and words in text and text.rstrip().endswith(codes)
              and not text.startswith("Error") and not text.startswith("6"),
              f"{name}: wrong PIN {attempt}: {words!r}, codes after it ({text!r})")
    set_field(page, "pin", pin)
    st = click(page, "btn-pin")
    text = st["pin"]["text"]
    check(text.startswith("Have the token's PIN unlocked") and "the token is locked" in text
          and text.rstrip().endswith("61011/63009"),
          f"{name}: the right PIN meets a locked token, said plainly ({text!r})")
    set_field(page, "sign-format", "pure")
    st = click(page, "btn-sign")
    check("the token is locked" in st["sign"]["text"], f"{name}: signing says the token is locked too")


def case_states(args, case):
    """Chromium (states, locked) or Firefox (firefox: both flows)."""
    root = tempfile.mkdtemp(prefix=f"kestrova-browser-{case}-")
    locks = []
    services = []
    server = browser = None
    try:
        token = make_token(args.make_token, os.path.join(root, "token"))
        locked_token = make_token(args.make_token, os.path.join(root, "locked-token"))
        ports = free_ports(7, locks)
        page_port = ports[3]
        origin = f"http://127.0.0.1:{page_port}"
        server = start_page_server(args.web_dir, page_port)
        home = os.path.join(root, "browser-home")
        root_pem = os.path.join(args.bin_dir, "ARDEQKestrovaRootEC.pem")
        if case == "firefox":
            profile = os.path.join(root, "profile")
            make_nssdb_at(profile, root_pem)
            os.makedirs(home)
            browser = Firefox(args.firefox, home, profile, os.path.join(root, "firefox.txt"))
            page = FirefoxPage(browser)
        else:
            make_nssdb(home, root_pem)
            browser = Browser(args.chromium, home, os.path.join(root, "profile"), [],
                              os.path.join(root, "chromium.txt"))
            page = ChromiumPage(browser)
        name = "firefox" if case == "firefox" else "chromium"
        if case in ("states", "firefox"):
            service = Service(args.bin_dir, os.path.join(root, "service"), token, ports[:3])
            services.append(service)
            states_flow(page, name, service, origin, ports[:3], token, root)
            page.screenshot(os.path.join(root, "states.png"))
        if case in ("locked", "firefox"):
            # The module in front of SoftHSM2 that counts wrong PINs.
            service = Service(args.bin_dir, os.path.join(root, "locking-service"), locked_token, ports[4:7],
                              module=args.locking_module,
                              extra_env={"KESTROVA_LOCKING_MODULE": "/usr/lib/softhsm/libsofthsm2.so"})
            services.append(service)
            pin_tries_flow(page, name, origin, ports[4:7])
            page.screenshot(os.path.join(root, "locked.png"))
            check(PIN not in service.log() and BAD_PIN not in service.log(), f"{name}: no PIN reaches the log")
        if failures:
            print("\n".join(browser.console()[-40:]))
    finally:
        if browser:
            browser.close()
        if server:
            server.shutdown()
            server.server_close()
        for service in services:
            code = service.stop()
            check(code == 0, f"the service ends with exit code 0 ({code})")
        for fd in locks:
            os.close(fd)
        if failures or os.environ.get("KESTROVA_ITEST_KEEP"):
            print(f"kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)




# --- a card in a reader ---------------------------------------------------------------------------

PCSCD_SOCKET = "/run/pcscd/pcscd.comm"
CARD_MODULE = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"


def pcscd_answers():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(PCSCD_SOCKET)
            return True
        except OSError:
            return False


class CardReader:
    """The card path of harness/card: pcscd (one per machine: the one that
    runs is used, else ours is started and stopped), and kestrova_vcardbridge
    plugging an emulated card with a PIN retry counter into vpcd's reader."""

    def __init__(self, bridge, make_card_db, folder):
        self.pcscd = None
        self.bridge = None
        out = run(["bash", make_card_db, folder])
        if out.returncode != 0:
            print(out.stdout)
            fatal("the card's database is made (harness/card/make-card-db)")
        self.pin = re.search(r"^PIN=(\S+)", out.stdout, re.M).group(1)
        if not pcscd_answers():
            program = "/usr/sbin/pcscd" if os.access("/usr/sbin/pcscd", os.X_OK) else "pcscd"
            self.pcscd = subprocess.Popen([program, "-f"], stdin=subprocess.DEVNULL,
                                          stdout=open(os.path.join(folder, "pcscd.txt"), "w"),
                                          stderr=subprocess.STDOUT)
            if not wait_until(lambda: pcscd_answers() or self.pcscd.poll() is not None, 20) \
                    or not pcscd_answers():
                fatal("pcscd serves")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        self.bridge = subprocess.Popen([bridge, "--db", os.path.join(folder, "db"), "--certs", "sign,enc",
                                        "--port", "35963", "--tries", "3", "--sign-delay-ms", "0"],
                                       env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=open(os.path.join(folder, "bridge.err"), "w"), text=True)
        said = []
        reader = threading.Thread(target=lambda: said.extend(iter(self.bridge.stdout.readline, "")),
                                  daemon=True)
        reader.start()
        if not wait_until(lambda: "inserted\n" in said or self.bridge.poll() is not None, 60) \
                or "inserted\n" not in said:
            fatal(f"the emulated card sits in the reader ({said})")

    def close(self):
        if self.bridge:
            try:
                self.bridge.stdin.close()     # the end of its input ends it
                self.bridge.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.bridge.kill()
                self.bridge.wait()
        if self.pcscd:
            self.pcscd.terminate()
            try:
                self.pcscd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.pcscd.kill()
                self.pcscd.wait()


CARD_PRESENT = """(async () => {
  const m = await import('/kestrova.js');
  const client = new m.KestrovaClient({ ports: %s });
  try { return (await client.call('GPKI_DetectCard', { iFlags: 0 })).result; }
  catch (e) { return e.code; }
  finally { await client.release().catch(() => undefined); }
})()"""


def case_card(args):
    """The wrong-PIN and locked states on a card in a reader (OpenSC, pcscd,
    an emulated CAC card that counts tries), in Chromium."""
    root = tempfile.mkdtemp(prefix="kestrova-browser-card-")
    locks = []
    service = server = browser = card = None
    try:
        card = CardReader(args.card_bridge, args.make_card_db, os.path.join(root, "card"))
        token = make_token(args.make_token, os.path.join(root, "token"))   # unused store for SoftHSM2
        ports = free_ports(4, locks)
        service = Service(args.bin_dir, os.path.join(root, "service"), token, ports[:3], module=CARD_MODULE)
        origin = f"http://127.0.0.1:{ports[3]}"
        server = start_page_server(args.web_dir, ports[3])
        home = os.path.join(root, "browser-home")
        make_nssdb(home, os.path.join(args.bin_dir, "ARDEQKestrovaRootEC.pem"))
        browser = Browser(args.chromium, home, os.path.join(root, "profile"), [], os.path.join(root, "chromium.txt"))
        page = ChromiumPage(browser)
        page.navigate(f"{origin}/demo/?ports={','.join(map(str, ports[:3]))}")
        check(wait_until(lambda: page.evaluate(CARD_PRESENT % json.dumps(ports[:3])) == "1", 60),
              "the service sees the card in the reader")
        pin_tries_flow(page, "card", origin, ports[:3], pin=card.pin)
        page.screenshot(os.path.join(root, "card.png"))
        check(card.pin not in service.log() and BAD_PIN not in service.log(), "card: no PIN reaches the log")
        if failures:
            print("\n".join(browser.console()[-40:]))
    finally:
        if browser:
            browser.close()
        if server:
            server.shutdown()
            server.server_close()
        if service:
            check(service.stop() == 0, "the service ends with exit code 0")
        if card:
            card.close()
        for fd in locks:
            os.close(fd)
        if failures or os.environ.get("KESTROVA_ITEST_KEEP"):
            print(f"kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def main():
    args = parse_args(__doc__.split("\n")[0], ["states", "locked", "firefox", "card"])
    if args.case == "card":
        case_card(args)
    else:
        case_states(args, args.case)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
