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

Only the Python standard library is used; chromium, openssl and certutil come
from Debian packages (scripts/install-deps).
"""

import argparse
import base64
import fcntl
import functools
import http.client
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

PIN = "735192"       # distinct digits: a leak into the log is easy to spot
BAD_PIN = "999111"
# "+", "=", "&", "%" and non-ASCII survive the trip; the runs of ">" and "?"
# put "+" and "/" into the call's Base64 whatever the alignment.
SIGN_TEXT = "Grüße 王小明: a+b=c & 100% /?# >>>>>?????"
START_CAP = 240      # seconds; only an upper bound for a hang, never an assertion
PAGE_CAP = 300

failures = []


def check(condition, what):
    if condition:
        print(f"ok    {what}")
    else:
        print(f"FAIL  {what}")
        failures.append(what)
    return condition


def fatal(what):
    print(f"FAIL  {what}")
    failures.append(what)
    raise SystemExit(finish())


def finish():
    if failures:
        print(f"\n{len(failures)} check(s) failed:")
        for f in failures:
            print(f"  - {f}")
        return 1
    print("\nall checks passed")
    return 0


# --- ports -------------------------------------------------------------------------


def port_mentioned(port):
    hex_port = f":{port:04X}"
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 1 and fields[1].endswith(hex_port):
                        return True
        except OSError:
            pass
    return False


def bindable(port, family, address):
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((address, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_ports(count, locks):
    """Ports free on 127.0.0.1 and ::1, below the kernel's client range and
    each held by a lock file, as the other black-box tests choose theirs, so
    parallel tests never take the same one."""
    folder = "/tmp/kestrova-itest-ports"
    os.makedirs(folder, exist_ok=True)
    try:
        os.chmod(folder, 0o1777)
    except OSError:
        pass
    ports = []
    rng = random.Random(os.getpid() ^ int(time.time() * 1000))
    for _ in range(5000):
        if len(ports) == count:
            break
        port = rng.randint(20000, 32000)
        if port in ports:
            continue
        fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if port_mentioned(port) or not bindable(port, socket.AF_INET, "127.0.0.1") \
                or not bindable(port, socket.AF_INET6, "::1"):
            os.close(fd)
            continue
        ports.append(port)
        locks.append(fd)
    if len(ports) != count:
        fatal(f"{count} free ports")
    return ports


def listening(port):
    with socket.socket() as s:
        s.settimeout(5)
        return s.connect_ex(("127.0.0.1", port)) == 0


# --- helpers -------------------------------------------------------------------------


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def wait_until(predicate, cap):
    end = time.monotonic() + cap
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def make_token(tool, folder):
    out = run([tool, folder, "--pin", PIN])
    if out.returncode != 0:
        print(out.stdout)
        fatal("the SoftHSM2 token is made (tools/make-test-token)")
    return folder


def make_nssdb(home, root_pem):
    """A HOME whose NSS database trusts the service's root and nothing else."""
    make_nssdb_at(os.path.join(home, ".pki", "nssdb"), root_pem)


def make_nssdb_at(db, root_pem):
    """An NSS database (Chromium's ~/.pki/nssdb, a Firefox profile) that
    trusts the service's root and nothing else."""
    os.makedirs(db, mode=0o700, exist_ok=True)
    for argv in (["certutil", "-N", "-d", f"sql:{db}", "--empty-password"],
                 ["certutil", "-A", "-d", f"sql:{db}", "-n", "ARDEQKestrova Local Root",
                  "-t", "C,,", "-i", root_pem]):
        out = run(argv)
        if out.returncode != 0:
            print(out.stdout)
            fatal(f"NSS database: {' '.join(argv[:2])}")
    listing = run(["certutil", "-L", "-d", f"sql:{db}"]).stdout
    names = [l for l in listing.splitlines()[3:] if l.strip()]
    check(len(names) == 1 and "ARDEQKestrova Local Root" in names[0],
          "the browser's NSS database holds only the built root")


class Service:
    """The real ARDEQKestrova in folders of its own."""

    def __init__(self, bin_dir, root, token, ports, module=None, extra_env=None):
        self.root = root
        self.bin_dir = bin_dir
        self.log_dir = os.path.join(root, "log")
        env = dict(os.environ)
        folders = {
            "KESTROVA_COMMON_APPDATA": "appdata",
            "KESTROVA_SYSCONF_DIR": "etc",
            "KESTROVA_RUNTIME_DIR": "runtime",
            "TMPDIR": "tmp",
            "HOME": "service-home",
            "XDG_CONFIG_HOME": "config",
            "XDG_RUNTIME_DIR": "runtime",
        }
        for name, sub in folders.items():
            path = os.path.join(root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[name] = path
        os.makedirs(self.log_dir, exist_ok=True)
        exchange = os.path.join(root, "exchange")
        os.makedirs(exchange)
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "ARDEQKestrova"))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "ARDEQKestrova", "component.conf"), "w") as f:
            f.write(f"folder = {exchange}\n")
        with open(os.path.join(env["KESTROVA_SYSCONF_DIR"], "ARDEQKestrova.ini"), "w") as f:
            f.write(f"[ARDEQKestrova]\nLog File={self.log_dir}/ARDEQKestrova.txt\nLog Level=5\n")
        env["KESTROVA_COM_REGISTRY"] = os.path.join(bin_dir, "com")
        env["KESTROVA_PORTS"] = "port=" + " ".join(str(p) for p in ports)
        env["SOFTHSM2_CONF"] = os.path.join(token, "softhsm2.conf")
        env["KESTROVA_PKCS11_MODULE"] = "/usr/lib/softhsm/libsofthsm2.so"
        if module:
            env["KESTROVA_PKCS11_MODULE"] = module
        env.update(extra_env or {})
        self.env = env
        self.output = None
        self.start()

    def start(self):
        before = self.log().count("ARDEQKestrova initialization: ")
        self.output = open(os.path.join(self.root, "service-output.txt"), "a")
        self.proc = subprocess.Popen([os.path.join(self.bin_dir, "ARDEQKestrova"), "0"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.output,
                                     stderr=subprocess.STDOUT)
        if not wait_until(lambda: self.log().count("ARDEQKestrova initialization: ") > before
                          or self.proc.poll() is not None, START_CAP):
            fatal("the service starts")
        if not check(self.log().count("ARDEQKestrova initialization: Success") > before, "the service serves"):
            raise SystemExit(finish())

    def log(self):
        text = []
        try:
            for name in sorted(os.listdir(self.log_dir)):
                with open(os.path.join(self.log_dir, name), encoding="utf-8", errors="replace") as f:
                    text.append(f.read())
        except OSError:
            pass
        return "".join(text)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.output.close()
        return self.proc.returncode


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    failed = []     # (path, status) of every request the page server could not serve

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_request(self, code="-", size="-"):
        try:
            if int(code) >= 400:
                QuietHandler.failed.append((self.path, int(code)))
        except (TypeError, ValueError):
            pass

    def log_message(self, *args):
        pass


def start_page_server(web_dir, port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port),
                                             functools.partial(QuietHandler, directory=web_dir))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- DevTools protocol over a pipe ----------------------------------------------------------


class Browser:
    """Chromium with --remote-debugging-pipe: commands go to its fd 3, answers
    come from its fd 4, each message a JSON text ended by a NUL byte."""

    def __init__(self, chromium, home, profile, extra_args, log_path):
        to_child_r, to_child_w = os.pipe()
        from_child_r, from_child_w = os.pipe()
        # Out of the way of 3 and 4 before they are placed there.
        a = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 100)
        b = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 100)
        os.close(to_child_r)
        os.close(from_child_w)

        def place():
            os.dup2(a, 3)
            os.dup2(b, 4)

        env = dict(os.environ, HOME=home)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        argv = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-quic", "--no-default-browser-check", f"--user-data-dir={profile}",
                "--remote-debugging-pipe", *extra_args, "about:blank"]
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, env=env, pass_fds=(3, 4, a, b), preexec_fn=place,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        os.close(a)
        os.close(b)
        self.out = to_child_w
        self.inp = from_child_r
        self.counter = 0
        self.replies = {}
        self.events = []
        self.closed = False
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self.inp, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cv:
                    self.closed = True
                    self.cv.notify_all()
                return
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                message = json.loads(raw)
                with self.cv:
                    if "id" in message:
                        self.replies[message["id"]] = message
                    else:
                        self.events.append(message)
                    self.cv.notify_all()

    def send(self, method, params=None, session=None, cap=120):
        self.counter += 1
        ident = self.counter
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        end = time.monotonic() + cap
        with self.cv:
            while ident not in self.replies:
                if self.closed:
                    fatal(f"the browser answers {method} (it ended)")
                if time.monotonic() > end:
                    fatal(f"the browser answers {method}")
                self.cv.wait(timeout=1)
            reply = self.replies.pop(ident)
        if "error" in reply:
            fatal(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def open_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.send("Runtime.enable", session=session)
        self.send("Page.enable", session=session)
        return session

    def evaluate(self, session, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                           session=session)
        return result.get("result", {}).get("value")

    def console(self):
        lines = []
        for e in self.events:
            if e.get("method") == "Runtime.consoleAPICalled":
                args = e["params"].get("args", [])
                lines.append("console: " + " ".join(str(a.get("value", a.get("description", ""))) for a in args))
            elif e.get("method") == "Runtime.exceptionThrown":
                lines.append("exception: " + json.dumps(e["params"].get("exceptionDetails", {}))[:500])
        return lines

    def close(self):
        try:
            if self.proc.poll() is None and not self.closed:
                os.write(self.out, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            self.proc.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        # Renderer and helper processes share the browser's session.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for fd in (self.out, self.inp):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()


def run_page(browser, url, cap=PAGE_CAP):
    session = browser.open_page()
    browser.send("Page.navigate", {"url": url}, session=session)
    state = ""
    end = time.monotonic() + cap
    while time.monotonic() < end:
        state = browser.evaluate(session, "document.documentElement.dataset.auto || ''") or ""
        if state in ("done", "failed"):
            break
        time.sleep(0.3)
    report_text = browser.evaluate(session, "document.getElementById('auto-report').textContent") or ""
    report = json.loads(report_text) if report_text.strip() else {}
    return session, state, report


# --- WebDriver BiDi over a WebSocket (Firefox) ------------------------------------------------


class WebSocket:
    """The client side of RFC 6455, as much as WebDriver BiDi needs: text
    messages, masked as a client must, fragments joined, pings answered."""

    def __init__(self, host, port, path, cap=60):
        self.sock = socket.create_connection((host, port), timeout=cap)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("the WebSocket handshake ended early")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise OSError(f"no WebSocket: {head[:200]!r}")

    def _exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise OSError("the WebSocket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            header += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send(self, text):
        self._send_frame(0x1, text.encode("utf-8"))

    def receive(self):
        message = b""
        while True:
            first, second = self._exact(2)
            n = second & 0x7F
            if n == 126:
                n = int.from_bytes(self._exact(2), "big")
            elif n == 127:
                n = int.from_bytes(self._exact(8), "big")
            mask = self._exact(4) if second & 0x80 else None
            payload = self._exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0x8:
                raise OSError("the WebSocket closed")
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if first & 0x80:
                    return message.decode("utf-8")

    def close(self):
        try:
            self._send_frame(0x8, b"")
        except OSError:
            pass
        self.sock.close()


class Firefox:
    """Headless Firefox ESR driven over WebDriver BiDi (Debian has no
    geckodriver; Firefox speaks BiDi itself with --remote-debugging-port)."""

    def __init__(self, firefox, home, profile, log_path):
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "user.js"), "w") as f:
            for name, value in (("browser.shell.checkDefaultBrowser", "false"),
                                ("browser.startup.homepage_override.mstone", '"ignore"'),
                                ("datareporting.policy.dataSubmissionEnabled", "false"),
                                ("toolkit.telemetry.reportingpolicy.firstRun", "false"),
                                ("app.update.auto", "false"),
                                ("network.captive-portal-service.enabled", "false"),
                                ("browser.safebrowsing.update.enabled", "false"),
                                ("services.settings.server", '"http://127.0.0.1:9/"'),
                                ("network.connectivity-service.enabled", "false")):
                f.write(f"user_pref({json.dumps(name)}, {value});\n")
        env = dict(os.environ, HOME=home, MOZ_CRASHREPORTER_DISABLE="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([firefox, "--headless", "--no-remote", "--profile", profile,
                                      "--remote-debugging-port=0", "about:blank"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        address = []

        def listening_line():
            with open(log_path, errors="replace") as f:
                m = re.search(r"WebDriver BiDi listening on ws://([\d.]+):(\d+)", f.read())
            if m:
                address[:] = [m.group(1), int(m.group(2))]
            return bool(address) or self.proc.poll() is not None

        if not wait_until(listening_line, START_CAP) or not address:
            fatal("Firefox offers WebDriver BiDi")
        self.ws = WebSocket(address[0], address[1], "/session")
        self.counter = 0
        self.events = []
        self.send("session.new", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": False}}})
        self.context = self.send("browsingContext.getTree", {})["contexts"][0]["context"]
        self.send("session.subscribe", {"events": ["log.entryAdded"]})

    def send(self, method, params, cap=120):
        self.counter += 1
        ident = self.counter
        self.ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        end = time.monotonic() + cap
        self.ws.sock.settimeout(cap)
        while time.monotonic() < end:
            message = json.loads(self.ws.receive())
            if message.get("id") == ident:
                if message.get("type") == "error":
                    fatal(f"{method}: {message.get('error')} {message.get('message')}")
                return message.get("result", {})
            if message.get("type") == "event":
                self.events.append(message)
        fatal(f"Firefox answers {method}")

    def console(self):
        return [f"console: {e['params'].get('text')}" for e in self.events
                if e.get("method") == "log.entryAdded"]

    def close(self):
        try:
            self.send("browser.close", {}, cap=30)
        except (OSError, SystemExit):
            pass
        try:
            self.ws.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.log.close()


class FirefoxPage:
    """The page operations a test needs, over WebDriver BiDi."""

    def __init__(self, firefox):
        self.browser = firefox

    def navigate(self, url):
        self.browser.send("browsingContext.navigate", {"context": self.browser.context, "url": url,
                                                       "wait": "complete"})

    def evaluate(self, expression):
        result = self.browser.send("script.evaluate", {
            "expression": expression, "target": {"context": self.browser.context},
            "awaitPromise": True, "resultOwnership": "none"})
        if result.get("type") != "success":
            fatal(f"script.evaluate: {json.dumps(result)[:300]}")
        return bidi_value(result.get("result", {}))

    def viewport(self, width, height):
        self.browser.send("browsingContext.setViewport", {"context": self.browser.context,
                                                          "viewport": {"width": width, "height": height}})

    def screenshot(self, path):
        data = self.browser.send("browsingContext.captureScreenshot", {"context": self.browser.context,
                                                                       "origin": "document"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def bidi_value(remote):
    """A BiDi remote value as Python (strings, numbers, booleans, null,
    arrays and objects of those)."""
    kind = remote.get("type")
    if kind in ("string", "number", "boolean"):
        return remote.get("value")
    if kind in ("null", "undefined"):
        return None
    if kind == "array":
        return [bidi_value(v) for v in remote.get("value", [])]
    if kind == "object":
        return {k: bidi_value(v) for k, v in remote.get("value", [])}
    return remote.get("value")


class ChromiumPage:
    """The same operations over the DevTools protocol."""

    def __init__(self, browser):
        self.browser = browser
        self.session = browser.open_page()

    def navigate(self, url):
        self.browser.send("Page.navigate", {"url": url}, session=self.session)
        wait_until(lambda: self.evaluate("document.readyState") == "complete", PAGE_CAP)

    def evaluate(self, expression):
        result = self.browser.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                        "awaitPromise": True}, session=self.session)
        return result.get("result", {}).get("value")

    def viewport(self, width, height):
        self.browser.send("Emulation.setDeviceMetricsOverride", {"width": width, "height": height,
                                                                 "deviceScaleFactor": 1, "mobile": False},
                          session=self.session)

    def screenshot(self, path):
        shot = self.browser.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                                 session=self.session)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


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
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--case", required=True,
                        choices=["local", "public", "denied", "runscript", "states", "locked", "firefox", "card"])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--web-dir", required=True)
    parser.add_argument("--make-token", required=True)
    parser.add_argument("--run-script", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    parser.add_argument("--firefox", default=shutil.which("firefox-esr") or "firefox-esr")
    parser.add_argument("--locking-module", help="the PKCS#11 module that gives SoftHSM2 a PIN retry counter")
    parser.add_argument("--card-bridge", help="kestrova_vcardbridge (harness/card)")
    parser.add_argument("--make-card-db", help="harness/card/make-card-db")
    args = parser.parse_args()
    if args.case == "runscript":
        case_runscript(args)
    elif args.case in ("states", "locked", "firefox"):
        case_states(args, args.case)
    elif args.case == "card":
        case_card(args)
    else:
        case_page(args, args.case)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
