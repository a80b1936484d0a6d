#!/usr/bin/env python3
"""The worker's root trust as browsers see it.

A throw-away HOME gets what a user has: Chromium's NSS database and two
Firefox ESR profiles, one in ~/.mozilla/firefox and one in
~/.config/mozilla/firefox (both listed in their profiles.ini). Headless
Chromium and headless Firefox ESR each open a small page on a local origin
that posts an echo call to the real service (isolated folders, free ports) and
reports the outcome back to the page server:
  - before "ARDEQKestrovaWorker -importRootCACert" both fail with a
    certificate error (Firefox has made its profile's database itself);
  - after it both get the echo's answer, and certutil finds the build's two
    roots in every database; a second run changes nothing.
The system trust anchors are a folder of the test (KESTROVA_SYSTEM_TRUST_DIR),
never the machine's own, even when the test runs as root.

Only the Python standard library is used; chromium, firefox-esr and certutil
come from Debian packages (scripts/install-deps).
"""

import argparse
import base64
import functools
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support as bt  # noqa: E402  (the service and port helpers)

check = bt.check
REPORT_CAP = 180     # seconds; only an upper bound for a hang
PATH_ID = "5D21A7C94E3B4F08A6C2917E0B4D3F65"

PAGE = """<!doctype html><meta charset="utf-8"><title>echo</title>
<script>
const call = btoa(JSON.stringify({FunctionName: "KestrovaEcho", PathID: "%(path_id)s",
                                  minServerVersion: "1.0.0.0"}));
function report(state, detail) {
  fetch("/report?browser=%(browser)s&state=" + state + "&detail=" + encodeURIComponent(detail));
}
fetch("https://localhost:%(port)d/", {method: "POST",
      headers: {"Content-Type": "application/x-www-form-urlencoded"},
      body: "Parameter=" + encodeURIComponent(call)})
  .then(reply => reply.json())
  .then(answer => report("answer", atob(answer.result)))
  .catch(error => report("error", String(error)));
</script>
"""


class Reports:
    def __init__(self):
        self.cv = threading.Condition()
        self.items = []

    def add(self, query):
        with self.cv:
            self.items.append(query)
            self.cv.notify_all()

    def wait(self, browser, start, cap=REPORT_CAP):
        """The first report of browser at index start or later, or None."""
        def find():
            for item in self.items[start:]:
                if item.get("browser") == browser:
                    return item
            return None
        with self.cv:
            self.cv.wait_for(lambda: find() is not None, timeout=cap)
            return find()


def start_page_server(port, service_port, reports):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
            if url.path == "/report":
                reports.add(query)
                body = b"ok"
                kind = "text/plain"
            else:
                body = (PAGE % {"port": service_port, "browser": query.get("browser", "?"),
                                "path_id": PATH_ID}).encode()
                kind = "text/html; charset=utf-8"
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browser_env(home):
    env = dict(os.environ, HOME=home, MOZ_HEADLESS="1")
    for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"):
        env.pop(name, None)
    return env


def open_page(argv, env, log_path, reports, browser):
    """Starts a browser on the page and waits for its report."""
    start = len(reports.items)
    with open(log_path, "a") as log:
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
    try:
        report = reports.wait(browser, start)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
    if report is None:
        print(f"no report from {browser}; its output:")
        with open(log_path, encoding="utf-8", errors="replace") as f:
            print(f.read()[-4000:])
    return report


def chromium(args, home, root, url, reports, tag):
    argv = [args.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-quic", "--no-default-browser-check",
            f"--user-data-dir={os.path.join(root, 'chromium-profile')}", url]
    return open_page(argv, browser_env(home), os.path.join(root, f"chromium-{tag}.txt"),
                     reports, "chromium")


def firefox(args, home, profile, root, url, reports, tag):
    argv = [args.firefox, "--headless", "--no-remote", "--profile", profile, url]
    return open_page(argv, browser_env(home), os.path.join(root, f"firefox-{tag}.txt"),
                     reports, "firefox")


def write_firefox_profile(profile):
    """Preferences that keep a first start quiet and offline apart from the page."""
    os.makedirs(profile, exist_ok=True)
    prefs = {
        "browser.shell.checkDefaultBrowser": False,
        "browser.startup.homepage_override.mstone": "ignore",
        "browser.aboutwelcome.enabled": False,
        "datareporting.policy.dataSubmissionEnabled": False,
        "toolkit.telemetry.reportingpolicy.firstRun": False,
        "app.update.disabledForTesting": True,
        "browser.safebrowsing.update.enabled": False,
        "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False,
        "extensions.autoDisableScopes": 15,
        "browser.tabs.warnOnClose": False,
    }
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in prefs.items():
            f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")


def run_worker(bin_dir, env):
    out = bt.run([os.path.join(bin_dir, "ARDEQKestrovaWorker"), "-importRootCACert"], env=env)
    print(out.stdout)
    return out


def roots_in(database, env):
    """PEM bodies of every certificate of the roots' subject in a database."""
    bodies = set()
    listing = bt.run(["certutil", "-L", "-d", f"sql:{database}"], env=env).stdout
    for line in listing.splitlines()[4:]:
        nick = line.rstrip()
        if not nick:
            continue
        nick = nick.rsplit(None, 1)[0].rstrip()
        pem = bt.run(["certutil", "-L", "-d", f"sql:{database}", "-n", nick, "-a"], env=env).stdout
        for block in pem.split("-----BEGIN CERTIFICATE-----")[1:]:
            bodies.add("".join(block.split("-----END CERTIFICATE-----")[0].split()))
    return bodies


def pem_body(path):
    with open(path) as f:
        text = f.read()
    return "".join(text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0].split())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--make-token", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    parser.add_argument("--firefox", default=shutil.which("firefox-esr") or "firefox-esr")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="kestrova-worker-browser-")
    locks = []
    service = server = None
    try:
        token = bt.make_token(args.make_token, os.path.join(root, "token"))
        ports = bt.free_ports(4, locks)
        service = bt.Service(args.bin_dir, os.path.join(root, "service"), token, ports[:3])
        reports = Reports()
        server = start_page_server(ports[3], ports[0], reports)
        page = f"http://127.0.0.1:{ports[3]}/"

        home = os.path.join(root, "home")
        esr = os.path.join(home, ".config", "mozilla", "firefox", "w4kq.default-esr")
        classic = os.path.join(home, ".mozilla", "firefox", "m2zt.default")
        for profile, base in ((esr, os.path.dirname(esr)), (classic, os.path.dirname(classic))):
            write_firefox_profile(profile)
            with open(os.path.join(base, "profiles.ini"), "w") as f:
                f.write("[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\n"
                        f"IsRelative=1\nPath={os.path.basename(profile)}\nDefault=1\n")
        nssdb = os.path.join(home, ".pki", "nssdb")

        # Before: the browsers make their own databases and refuse the service.
        report = chromium(args, home, root, page + "?browser=chromium", reports, "before")
        check(report is not None and report.get("state") == "error",
              f"Chromium refuses the service before the import ({report})")
        report = firefox(args, home, esr, root, page + "?browser=firefox", reports, "before")
        check(report is not None and report.get("state") == "error",
              f"Firefox ESR refuses the service before the import ({report})")
        # Firefox has made its profile's database; the import adds to it.
        # (Headless Chromium leaves ~/.pki/nssdb alone; the worker makes it.)
        check(os.path.exists(os.path.join(esr, "cert9.db")),
              "Firefox ESR has made its profile's NSS database")

        env = dict(os.environ, HOME=home, KESTROVA_SYSTEM_TRUST_DIR=os.path.join(root, "trust"))
        for name in ("KESTROVA_SYSCONF_DIR", "KESTROVA_RUNTIME_DIR", "KESTROVA_COMMON_APPDATA"):
            env[name] = os.path.join(root, "worker-" + name.lower())
            os.makedirs(env[name], mode=0o700, exist_ok=True)
        first = run_worker(args.bin_dir, env)
        check(first.returncode == 0, "the import ends with exit code 0")
        for kind, folder in (("Chromium", nssdb), ("Firefox", esr), ("Firefox", classic)):
            check(f"{kind} ({folder}): added" in first.stdout, f"it says {kind} {folder} got the roots")

        both = {pem_body(os.path.join(args.bin_dir, "ARDEQKestrovaRootEC.pem")),
                pem_body(os.path.join(args.bin_dir, "ARDEQKestrovaRootRSA.pem"))}
        for folder in (nssdb, esr, classic):
            check(both <= roots_in(folder, env), f"certutil finds both roots in {folder}")

        second = run_worker(args.bin_dir, env)
        check(second.returncode == 0 and ": added" not in second.stdout
              and second.stdout.count("already trusted") >= 3,
              "a second import finds everything in place")

        # After: both browsers get the echo's answer.
        report = chromium(args, home, root, page + "?browser=chromium", reports, "after")
        check(report is not None and report.get("state") == "answer" and report.get("detail") == "0",
              f"Chromium gets the echo's answer after the import ({report})")
        report = firefox(args, home, esr, root, page + "?browser=firefox", reports, "after")
        check(report is not None and report.get("state") == "answer" and report.get("detail") == "0",
              f"Firefox ESR (~/.config/mozilla/firefox) gets the echo's answer ({report})")
        report = firefox(args, home, classic, root, page + "?browser=firefox", reports, "classic")
        check(report is not None and report.get("state") == "answer" and report.get("detail") == "0",
              f"Firefox (~/.mozilla/firefox profile) gets the echo's answer ({report})")
        check("KestrovaEcho" in service.log(), "the service saw the echo calls")
    finally:
        if server:
            server.shutdown()
        if service:
            service.stop()
        for fd in locks:
            os.close(fd)
        if bt.failures or os.environ.get("KESTROVA_ITEST_KEEP"):
            print(f"kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return bt.finish()


if __name__ == "__main__":
    sys.exit(main())
