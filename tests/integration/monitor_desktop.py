#!/usr/bin/python3
"""The desktop the monitor's black-box tests run on, shared by their drivers
(monitor_test.py, monitor_service_test.py, monitor_keys_test.py).

Each case runs in a PID namespace of its own (unshare), so that the monitor's
process functions, which find and end the service by name, see only this
case's processes. Inside it the case starts everything it needs: Xvfb, a
session bus (dbus-daemon), a StatusNotifierWatcher (or openbox and trayer for
the XEmbed tray), dunst as the notification daemon, and the monitor from an
execute folder of its own that holds the real service beside it. The
indicator is read and clicked over D-Bus (com.canonical.dbusmenu), notices are
read back with `dunstctl history`, the service's attempt number from its
command line.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "monitor")
PYTHON = "/usr/bin/python3"
SERVICE = "ARDEQKestrova"
MONITOR = "ARDEQKestrovaMonitor"
WORKER = "ARDEQKestrovaWorker"
CAPTION = "ARDEQKestrova Monitor"
MONITOR_CHANNEL = "ARDEQKestrovaMonitor.exe"
WM_CLOSE = 0x0010
WM_COMMAND = 0x0111
WM_USER = 0x0400
WM_LBUTTONDBLCLK = 0x0203

SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

DUNST_CONFIG = """[global]
    stack_duplicates = false
    history_length = 200
    idle_threshold = 0
    show_age_threshold = -1
[urgency_low]
    timeout = 1
[urgency_normal]
    timeout = 1
[urgency_critical]
    timeout = 1
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, predicate, timeout=20.0, interval=0.1):
    """Polls predicate until it gives a true value, which is returned."""
    end = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except (dbus.DBusException, OSError, ValueError) as error:
            last_error = error
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}" +
                          (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


def free_ports(count):
    sockets, ports = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return ports


# ---------------------------------------------------------------------------
# Processes of this namespace
# ---------------------------------------------------------------------------

def processes_named(name):
    """[(pid, argv)] of every process whose executable's base name is name."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state == "Z":
            continue
        if os.path.basename(exe).removesuffix(" (deleted)") == name:
            found.append((int(entry), argv))
    return found


def watchdogs():
    return [pid for pid, argv in processes_named(WORKER) if argv[1:] == ["-watchdog"]]


def service_attempts():
    """Attempt numbers on the command lines of the running services."""
    return [argv[1] if len(argv) > 1 else "" for _, argv in processes_named(SERVICE)]


# ---------------------------------------------------------------------------
# The desktop of one case
# ---------------------------------------------------------------------------

class Desktop:
    def __init__(self, args, name):
        self.args = args
        self.folder = tempfile.mkdtemp(prefix=f"kestrova-monitor-{name}-")
        self.children = []
        self.monitor = None
        self.display = None
        self.bus_address = None
        self.bus = None
        self.system_bus_address = None
        self.log_folder = os.path.join(self.folder, "log")
        self.bin = os.path.join(self.folder, "bin")
        for sub in ("log", "appdata", "sysconf", "tmp", "desktop", "home", "runtime", "trust"):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700)
        self.copy_programs()
        self.ports = free_ports(3)

    # -- set-up -------------------------------------------------------------

    def copy_programs(self):
        os.makedirs(self.bin)
        for program in (MONITOR, SERVICE, WORKER):
            source = os.path.join(self.args.bin_dir, program)
            if os.path.exists(source):
                target = os.path.join(self.bin, program)
                try:
                    os.link(source, target)
                except OSError:
                    shutil.copy2(source, target)
        shutil.copytree(os.path.join(self.args.bin_dir, "icons"), os.path.join(self.bin, "icons"))
        # Every program of this folder logs into the case's own file.
        with open(os.path.join(self.bin, "ARDEQKestrova.ini"), "w") as f:
            f.write(f"[ARDEQKestrova]\nLog File={self.log_folder}/kestrova.txt\nLog Level=5\n")

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def spawn(self, argv, name, env=None, **kwargs):
        out = open(self.path(f"{name}.out"), "ab")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=kwargs.pop("stdout", out),
                                   stderr=out, env=env if env is not None else self.env(), **kwargs)
        self.children.append(process)
        return process

    def env(self, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.path("home"),
            "TMPDIR": self.path("tmp"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "KESTROVA_RUNTIME_DIR": self.path("runtime", "kestrova"),
            "KESTROVA_COMMON_APPDATA": self.path("appdata"),
            "KESTROVA_SYSCONF_DIR": self.path("sysconf"),
            "XDG_DESKTOP_DIR": self.path("desktop"),
            "KESTROVA_PORTS": "port=%d %d %d" % tuple(self.ports),
            # The worker's root import as root writes the system's anchors:
            # below this folder, never the machine's.
            "KESTROVA_SYSTEM_TRUST_DIR": self.path("trust"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "LANG": "en_US.UTF-8",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        lsan = os.environ.get("LSAN_OPTIONS", "")
        env["LSAN_OPTIONS"] = (lsan + ":" if lsan else "") + "suppressions=" + os.path.join(
            SUPPORT, "lsan.supp")
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        # No system bus unless the case starts one: the machine's logind (if
        # any) must not lock or unlock this case's session.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus_address or \
            "unix:path=" + self.path("no-system-bus")
        env.update(extra)
        return env

    def start_display(self):
        read, write = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                    "-nolisten", "tcp", "-noreset"], "xvfb", pass_fds=(write,))
        os.close(write)
        number = b""
        end = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < end:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        check(number.strip(), "Xvfb gave no display number")
        self.display = ":" + number.decode().strip()

    def start_bus(self):
        # DISPLAY is set before the bus starts: bus-activated programs inherit it.
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                          f"--address=unix:dir={self.folder}"], "dbus", stdout=subprocess.PIPE)
        self.bus_address = bus.stdout.readline().decode().strip()
        check(self.bus_address, "dbus-daemon gave no address")
        self.bus = dbus.bus.BusConnection(self.bus_address)

    def start_logind(self):
        """A private system bus with a test logind, steered by logind()."""
        socket_path = self.path("system.socket")
        with open(self.path("system.conf"), "w") as f:
            f.write(SYSTEM_BUS_CONFIG.format(socket=socket_path))
        self.spawn(["dbus-daemon", f"--config-file={self.path('system.conf')}", "--nofork",
                    "--nopidfile", "--nosyslog"], "system-bus")
        wait_for("the system bus", lambda: os.path.exists(socket_path), 10)
        self.system_bus_address = "unix:path=" + socket_path
        ready = self.path("logind.ready")
        self.spawn([PYTHON, self.args.desktop_bus, "logind", self.system_bus_address, ready],
                   "logind")
        wait_for("the test logind", lambda: os.path.exists(ready), 10)

    def logind(self, command, value=""):
        subprocess.run([PYTHON, self.args.desktop_bus, "control", self.system_bus_address,
                        command, value], check=True, timeout=10)

    def send_instruction(self, instruction, way="window"):
        """A signed instruction to the monitor as the worker sends it."""
        return subprocess.run([os.path.join(self.args.bin_dir, "kestrova_ipc_send"), way,
                               "KestrovaWorker", MONITOR_CHANNEL, instruction],
                              env=self.env(), timeout=60).returncode

    def send_window_message(self, message, wparam=0, lparam=0):
        """One frame to the monitor's window; its 64-bit answer."""
        path = self.path("runtime", "kestrova", "windows", MONITOR_CHANNEL)
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.settimeout(30)
            s.connect(path)
            s.send(struct.pack("<IIQq", message, 0, wparam, lparam))
            answer = s.recv(8)
        return struct.unpack("<q", answer)[0] if len(answer) == 8 else None

    def start_watcher(self):
        watcher = self.spawn([PYTHON, os.path.join(SUPPORT, "sni_watcher.py")], "watcher",
                             stdout=subprocess.PIPE)
        check(watcher.stdout.readline().strip() == b"ready", "the StatusNotifierWatcher did not start")

    def start_notices(self):
        with open(self.path("dunstrc"), "w") as f:
            f.write(DUNST_CONFIG)
        self.spawn(["dunst", "-config", self.path("dunstrc")], "dunst")
        wait_for("dunst on the bus",
                 lambda: self.bus.name_has_owner("org.freedesktop.Notifications"))

    def start_tray(self):
        self.spawn(["openbox", "--sm-disable"], "openbox")
        time.sleep(0.5)
        self.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                    "--width", "120", "--height", "32", "--transparent", "false", "--tint",
                    "0xdddddd", "--SetDockType", "true"], "trayer")
        time.sleep(0.5)

    def start(self, watcher=True, tray=False):
        self.start_display()
        self.start_bus()
        if watcher:
            self.start_watcher()
        if tray:
            self.start_tray()
        self.start_notices()

    def start_monitor(self, **extra):
        self.monitor = self.spawn([os.path.join(self.bin, MONITOR)], "monitor", env=self.env(**extra))
        return self.monitor

    def stop(self):
        for process in reversed(self.children):
            if process.poll() is None:
                process.terminate()
        end = time.monotonic() + 5
        for process in reversed(self.children):
            try:
                process.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for pid, _ in processes_named(SERVICE) + processes_named(WORKER):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    # -- reading ------------------------------------------------------------

    def log(self):
        text = ""
        if os.path.isdir(self.log_folder):
            for name in sorted(os.listdir(self.log_folder)):
                with open(os.path.join(self.log_folder, name), errors="replace") as f:
                    text += f.read()
        return text

    def log_count(self, part):
        return self.log().count(part)

    def notices(self):
        """Summaries of every notice shown so far, oldest first."""
        result = subprocess.run(["dunstctl", "history"], env=self.env(), capture_output=True,
                                timeout=10)
        if result.returncode != 0:
            return []
        data = json.loads(result.stdout)["data"]
        entries = data[0] if data else []
        entries = sorted(entries, key=lambda e: e["id"]["data"])
        return [e["summary"]["data"] for e in entries]

    def settled_notices(self):
        """The notices once none is on the screen any more (dunst puts a
        notice into its history only when it expires)."""
        def idle():
            counts = []
            for kind in ("displayed", "waiting"):
                result = subprocess.run(["dunstctl", "count", kind], env=self.env(),
                                        capture_output=True, text=True, timeout=10)
                counts.append(result.stdout.strip())
            return counts == ["0", "0"]
        time.sleep(0.5)
        wait_for("no notice on the screen", idle, 20)
        return self.notices()

    def wait_notice(self, text, count=1, timeout=20):
        wait_for(f"notice {text!r} x{count}", lambda: self.notices().count(text) >= count, timeout)

    # -- the indicator over D-Bus --------------------------------------------

    def watcher_items(self):
        watcher = self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        return [str(i) for i in watcher.Get("org.kde.StatusNotifierWatcher",
                                            "RegisteredStatusNotifierItems",
                                            dbus_interface=dbus.PROPERTIES_IFACE)]

    def indicator(self):
        items = wait_for("the indicator on the bus", self.watcher_items)
        check(len(items) == 1, f"one indicator expected, got {items}")
        name, path = items[0].split("/", 1)
        return name, "/" + path

    def indicator_properties(self):
        name, path = self.indicator()
        item = self.bus.get_object(name, path)
        properties = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
        return {str(k): v for k, v in properties.items()}

    def menu_object(self):
        name, _ = self.indicator()
        menu_path = self.indicator_properties()["Menu"]
        return dbus.Interface(self.bus.get_object(name, menu_path), "com.canonical.dbusmenu")

    def menu(self):
        """The menu as a list of (label, check, children, id); check is None
        for plain items, else True or False."""
        _, layout = self.menu_object().GetLayout(
            0, -1, ["label", "toggle-type", "toggle-state", "visible", "children-display"])

        def convert(node):
            item_id, properties, children = node
            if not properties.get("visible", True):
                return None
            check_mark = None
            if properties.get("toggle-type", "") == "checkmark":
                check_mark = int(properties.get("toggle-state", 0)) == 1
            kids = [c for c in (convert(child) for child in children) if c is not None]
            return (str(properties.get("label", "")), check_mark, kids, int(item_id))

        return convert(layout)[2]

    def labels(self):
        return [entry[0] for entry in self.menu()]

    def find_item(self, *path):
        entries = self.menu()
        for position, label in enumerate(path):
            match = [e for e in entries if e[0] == label]
            check(match, f"menu item {label!r} not found in {[e[0] for e in entries]}")
            if position == len(path) - 1:
                return match[0]
            entries = match[0][2]
        raise Failure("empty menu path")

    def click(self, *path):
        item = self.find_item(*path)
        self.menu_object().Event(item[3], "clicked", dbus.Int32(0, variant_level=1),
                                 dbus.UInt32(int(time.time())))

    def wait_menu_first(self, label, timeout=20):
        wait_for(f"menu beginning with {label!r}", lambda: self.labels()[:1] == [label], timeout)

    def windows_named(self, title):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                env=self.env(), capture_output=True, text=True, timeout=10)
        return result.stdout.split()


# ---------------------------------------------------------------------------
# Waits on the service
# ---------------------------------------------------------------------------

def wait_service(attempt, timeout=30):
    """Waits for one service running with the given attempt number."""
    try:
        return wait_for(f"the service with attempt {attempt}",
                        lambda: service_attempts() == [str(attempt)], timeout)
    except Failure as failure:
        raise Failure(f"{failure}; running: {processes_named(SERVICE)}") from None


def wait_no_service(timeout=20):
    wait_for("no service", lambda: not processes_named(SERVICE), timeout)



# ---------------------------------------------------------------------------
# Running one case
# ---------------------------------------------------------------------------

def run_case(args, cases):
    desk = Desktop(args, args.case)
    ok = False
    try:
        cases[args.case](desk)
        ok = True
    except Exception:  # noqa: BLE001 - every failure is reported the same way
        traceback.print_exc()
    finally:
        desk.stop()
        if ok and not args.keep:
            shutil.rmtree(desk.folder, ignore_errors=True)
        else:
            print(f"kept: {desk.folder}")
            log = desk.log()
            print("---- log (last 60 lines) ----")
            print("\n".join(log.splitlines()[-60:]))
    return 0 if ok else 1


def main(cases, script):
    """The command line of every monitor driver; script is the driver's own
    path, run again inside the namespace."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(cases))
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--out", default="")
    parser.add_argument("--desktop-bus", default=os.path.join(os.path.dirname(HERE), "helpers",
                                                               "desktop_bus.py"))
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    args.bin_dir = os.path.abspath(args.bin_dir)
    if not args.inner:
        # A PID namespace of its own: the monitor ends services by name, and
        # must find only this case's. The namespace's end takes every
        # process of the case with it.
        argv = [sys.executable, os.path.abspath(script), "--inner"] + sys.argv[1:]
        unshare = shutil.which("unshare")
        if unshare and subprocess.run([unshare, "--pid", "--fork", "--mount-proc", "true"],
                                      capture_output=True).returncode == 0:
            argv = [unshare, "--pid", "--fork", "--mount-proc", "--kill-child"] + argv
        else:
            print("unshare --pid is not available: the case runs beside every other process")
        return subprocess.run(argv).returncode
    return run_case(args, cases)
