#!/usr/bin/env python3
"""What the browser tests share: the check tally, free ports, the service in
fresh folders with its own SoftHSM2 token, the page server, Chromium over the
DevTools protocol (a pipe), Firefox over WebDriver BiDi (a WebSocket), and the
certificate conversions the checks compare with. The cases are in
browser_test.py (the demo page's automatic mode and scripts/run) and
browser_states_test.py (the page's states clicked through, on a token and on a
card); text_roundtrip_test.py and worker_browser_test.py use these helpers too.

Only the Python standard library is used.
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
import subprocess
import threading
import time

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


# --- the drivers' command line ---------------------------------------------------------------


def parse_args(description, cases):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--case", required=True, choices=cases)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--web-dir", required=True)
    parser.add_argument("--make-token", required=True)
    parser.add_argument("--run-script", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    parser.add_argument("--firefox", default=shutil.which("firefox-esr") or "firefox-esr")
    parser.add_argument("--locking-module", help="the PKCS#11 module that gives SoftHSM2 a PIN retry counter")
    parser.add_argument("--card-bridge", help="kestrova_vcardbridge (harness/card)")
    parser.add_argument("--make-card-db", help="harness/card/make-card-db")
    return parser.parse_args()
