#!/usr/bin/python3
"""Black-box tests of the tray monitor on a desktop of its own.

Each case runs in a PID namespace of its own (unshare), so that the monitor's
process functions, which find and end the service by name, see only this
case's processes. Inside it the case starts everything it needs: Xvfb, a
session bus (dbus-daemon), a StatusNotifierWatcher (or openbox and trayer for
the XEmbed tray), dunst as the notification daemon, and the monitor from an
execute folder of its own that holds the real service beside it. The
indicator is read and clicked over D-Bus (com.canonical.dbusmenu), notices are
read back with `dunstctl history`, the service's attempt number from its
command line.

    monitor_test.py --case NAME --bin-dir BUILD/bin [--keep]
    monitor_test.py --case screenshots --bin-dir BUILD/bin --out FOLDER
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
# Cases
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


def case_english(desk):
    desk.start()
    desk.start_monitor()
    wait_service(0)
    properties = desk.indicator_properties()
    check(properties["Id"] == "ARDEQKestrova", f"Id {properties['Id']}")
    check(properties["Title"] == "ARDEQKestrova", f"Title {properties['Title']}")
    check(properties["Status"] == "Active", f"Status {properties['Status']}")
    theme = str(properties["IconThemePath"])
    check(theme == os.path.join(desk.bin, "icons"), f"IconThemePath {theme}")
    wait_for("the running icon",
             lambda: desk.indicator_properties()["IconName"] == "ardeqkestrova-running")
    check(os.path.isfile(os.path.join(theme, "ardeqkestrova-running.svg")), "running icon file")
    desk.wait_notice("ARDEQKestrova turned on")

    # The watchdog runs, and the user's browsers trust the service's root.
    wait_for("the watchdog", lambda: len(watchdogs()) == 1)
    nssdb = "sql:" + desk.path("home", ".pki", "nssdb")
    wait_for("the root in the user's NSS database", lambda: "ARDEQKestrova" in subprocess.run(
        ["certutil", "-L", "-d", nssdb], capture_output=True, text=True).stdout, 30)

    # Logging is off for the system (no settings file in the temporary folder).
    desk.wait_menu_first("Stop")
    menu = desk.menu()
    check([e[0] for e in menu] == ["Stop", "Restart", "Language", "Log", "System hint", "About",
                                   "Quit"], f"menu {[e[0] for e in menu]}")
    languages = [(e[0], e[1]) for e in desk.find_item("Language")[2]]
    check(languages == [("TradChinese", False), ("English", True), ("Japanese", False),
                        ("SimpChinese", False)], f"languages {languages}")
    log = [(e[0], e[1]) for e in desk.find_item("Log")[2]]
    check(log == [("Start logging", False), ("Stop logging", True)], f"log {log}")
    check(desk.find_item("System hint")[1] is True, "System hint checked")

    # Stop: the service ends, its notice, and nothing starts it again.
    desk.click("Stop")
    wait_no_service()
    desk.wait_notice("ARDEQKestrova turned off")
    desk.wait_menu_first("Start")
    check(desk.labels() == ["Start", "Language", "Log", "System hint", "About", "Quit"],
          f"menu while stopped {desk.labels()}")
    wait_for("the stopped icon",
             lambda: desk.indicator_properties()["IconName"] == "ardeqkestrova-stopped")
    time.sleep(2)
    check(not processes_named(SERVICE), "the service was started again after Stop")
    check("Click Kestrova Stop" in desk.log(), "Stop's log line")

    # Start: attempt 0 again.
    desk.click("Start")
    wait_service(0)
    desk.wait_notice("ARDEQKestrova turned on", 2)
    desk.wait_menu_first("Stop")

    # The tray's host goes and comes back: the indicator registers again.
    watcher = [p for p in desk.children if p.args[-1].endswith("sni_watcher.py")][0]
    watcher.terminate()
    watcher.wait(10)
    desk.start_watcher()
    wait_for("the indicator registered again", desk.watcher_items)
    desk.wait_menu_first("Stop")

    # Restart: a new service, attempt 0, "already restarted" and no stop notice.
    before = processes_named(SERVICE)[0][0]
    stopped_before = desk.settled_notices().count("ARDEQKestrova turned off")
    desk.click("Restart")
    wait_for("a new service", lambda: [p for p, _ in processes_named(SERVICE)
                                       if p != before], 30)
    wait_service(0)
    desk.wait_notice("ARDEQKestrova already restarted")
    check(desk.settled_notices().count("ARDEQKestrova turned off") == stopped_before,
          "a restart showed a stop notice")

    # The language switch: notice and menu in the new language.
    desk.click("Language", "Japanese")
    desk.wait_notice("に切り替え日本語")
    wait_for("the Japanese menu", lambda: desk.labels()[:2] == ["停止する", "再起動する"])
    languages = [(e[0], e[1]) for e in desk.find_item("語言")[2]]
    check(languages == [("繁体字中国語", False), ("英語", False), ("日本語", True),
                        ("簡体字中国語", False)], f"Japanese languages {languages}")
    desk.click("語言", "英語")
    desk.wait_notice("Switch toEnglish")
    wait_for("the English menu", lambda: desk.labels()[:1] == ["Stop"])

    # Quit: the service stops, the watchdog is told to end, the icon leaves
    # the bus, the monitor ends with 0 (and the watchdog resets nothing).
    desk.click("Quit")
    code = desk.monitor.wait(20)
    check(code == 0, f"monitor exit code {code}")
    wait_no_service()
    wait_for("the watchdog gone", lambda: not watchdogs())
    wait_for("the indicator gone", lambda: not desk.watcher_items())
    time.sleep(2)
    check(not processes_named(MONITOR) and not processes_named(SERVICE),
          "something started again after Quit")
    check("Click MonitorFinal" in desk.log(), "Quit's log line")


def case_chinese(desk):
    # Logging is on for the system at start: "Start logging" carries the check.
    with open(desk.path("tmp", "ARDEQKestrova.ini"), "w") as f:
        f.write(f"[ARDEQKestrova]\nLog File={desk.log_folder}/kestrova.txt\nLog Level=5\n")
    desk.start()
    desk.start_monitor(LANG="zh_TW.UTF-8")
    wait_service(0)
    desk.wait_notice("ARDEQKestrova 已啟動")
    desk.wait_menu_first("停止")
    check(desk.labels() == ["停止", "重新啟動", "語言", "紀錄", "系統提示", "關於", "離開"],
          f"menu {desk.labels()}")
    languages = [(e[0], e[1]) for e in desk.find_item("語言")[2]]
    check(languages == [("繁體中文", True), ("英文", False), ("日文", False), ("簡體中文", False)],
          f"languages {languages}")
    log = [(e[0], e[1]) for e in desk.find_item("紀錄")[2]]
    check(log == [("開啟記錄功能", True), ("關閉記錄功能", False)], f"log {log}")
    check("Detect language: zh_tw.utf-8" in desk.log(), "the detection's log line")
    check("Language: Language_TradChinese" in desk.log(), "the language's log line")

    # Stop logging: the settings file goes, the notice, the checks move.
    desk.click("紀錄", "關閉記錄功能")
    desk.wait_notice("關閉除錯模式")
    wait_for("the log checks", lambda: [(e[0], e[1]) for e in desk.find_item("紀錄")[2]] ==
             [("開啟記錄功能", False), ("關閉記錄功能", True)])
    check(not os.path.exists(desk.path("tmp", "ARDEQKestrova.ini")), "the log settings file stays")
    desk.click("紀錄", "開啟記錄功能")
    desk.wait_notice("開啟除錯模式")
    with open(desk.path("tmp", "ARDEQKestrova.ini")) as f:
        written = f.read()
    check(written == "[ARDEQKestrova]\nLog File=%s/KestrovaLog/ARDEQKestrova.txt\nLog Level=5"
          % desk.path("desktop"), f"log settings file {written!r}")
    check(os.path.isdir(desk.path("desktop", "KestrovaLog")), "the KestrovaLog folder")

    # System hint off: written to the settings file at once, no more notices.
    desk.click("系統提示")
    config = desk.path("appdata", "ARDEQKestrova", "ARDEQKestrovaConfig")
    wait_for("silentmode in the settings file",
             lambda: open(config).read() ==
             "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n")
    wait_for("System hint unchecked", lambda: desk.find_item("系統提示")[1] is False)
    shown = len(desk.settled_notices())
    desk.click("停止")
    wait_no_service()
    desk.wait_menu_first("啟動")
    desk.click("啟動")
    wait_service(0)
    time.sleep(2)
    notices = desk.settled_notices()
    check(len(notices) == shown, f"notices while silent: {notices[shown:]}")

    desk.click("離開")
    check(desk.monitor.wait(20) == 0, "monitor exit code")
    wait_no_service()


def case_settings(desk):
    # No settings file: created with the defaults. A file with only
    # "silentmode=true": rewritten whole, and the notices stay off.
    desk.start()
    config = desk.path("appdata", "ARDEQKestrova", "ARDEQKestrovaConfig")
    desk.start_monitor()
    wait_service(0)
    desk.wait_notice("ARDEQKestrova turned on")
    with open(config) as f:
        check(f.read() == "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n",
              "the created settings file")
    desk.click("Quit")
    check(desk.monitor.wait(20) == 0, "monitor exit code")
    wait_no_service()

    with open(config, "w") as f:
        f.write("silentmode=true")
    shown = len(desk.settled_notices())
    desk.start_monitor()
    wait_service(0)
    wait_for("the rewritten settings file", lambda: open(config).read() ==
             "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n")
    wait_for("System hint unchecked", lambda: desk.find_item("System hint")[1] is False)
    time.sleep(2)
    notices = desk.settled_notices()
    check(len(notices) == shown, f"notices while silent: {notices[shown:]}")
    desk.click("Quit")
    check(desk.monitor.wait(20) == 0, "monitor exit code")


def case_keeper(desk):
    desk.start()
    desk.start_monitor()
    for attempt in range(8):
        pid = wait_service(attempt) and processes_named(SERVICE)[0][0]
        os.kill(pid, signal.SIGKILL)
        wait_for(f"the end of attempt {attempt}", lambda: pid not in
                 [p for p, _ in processes_named(SERVICE)])
    wait_for("the keeper's last line",
             lambda: "Restart main program too many times, shutdown Keeper" in desk.log())
    time.sleep(2)
    check(not processes_named(SERVICE), "a ninth start")
    check(desk.log_count("Start Kestrova main program") == 8, "eight starts")
    # The monitor lives on; a Start only sets the wanted state now.
    check(desk.monitor.poll() is None, "the monitor ended with its keeper")
    desk.wait_menu_first("Start")
    desk.click("Start")
    time.sleep(2)
    check(not processes_named(SERVICE), "a start after the keeper ended")
    desk.click("Quit")
    check(desk.monitor.wait(20) == 0, "monitor exit code")


def case_about(desk):
    # Two components, one in a subfolder, with Big5 display names.
    components = desk.path("appdata", "ARDEQKestrova")
    os.makedirs(os.path.join(components, "Reader", "x64"))
    with open(os.path.join(components, "Reader", "x64", "DisplayName.txt"), "wb") as f:
        f.write("讀卡機元件".encode("cp950") + b"\r\n")
    with open(os.path.join(components, "Reader", "x64", "Version.txt"), "wb") as f:
        f.write(b"2.1.0.7\r\n")
    desk.start()
    desk.start_monitor()
    wait_service(0)
    desk.click("About")
    wait_for("the About box", lambda: len(desk.windows_named(CAPTION)) == 1)
    # One at a time.
    desk.click("About")
    time.sleep(1)
    check(len(desk.windows_named(CAPTION)) == 1, "a second About box")
    # Switching logging closes it.
    desk.click("Log", "Start logging")
    wait_for("the About box closed", lambda: not desk.windows_named(CAPTION))
    desk.wait_notice("Turn on debug mode")
    desk.click("About")
    wait_for("the About box again", lambda: len(desk.windows_named(CAPTION)) == 1)
    if desk.args.out:
        os.makedirs(desk.args.out, exist_ok=True)
        window = desk.windows_named(CAPTION)[0]
        time.sleep(0.5)
        subprocess.run(["/usr/bin/import", "-window", window,
                        os.path.join(desk.args.out, "monitor-about.png")],
                       env=desk.env(), check=True, timeout=20)
    desk.click("Quit")
    check(desk.monitor.wait(20) == 0, "monitor exit code")
    check(not desk.windows_named(CAPTION), "the About box outlived the monitor")


def case_screenshots(desk):
    """The XEmbed tray under openbox and trayer (no StatusNotifier host):
    a right click opens the menu; then the About box, short and long."""
    check(desk.args.out, "--out is needed")
    os.makedirs(desk.args.out, exist_ok=True)
    components = desk.path("appdata", "ARDEQKestrova", "GpkiCardAdapter")
    os.makedirs(components)
    with open(os.path.join(components, "DisplayName.txt"), "wb") as f:
        f.write("GPKI Card Adapter".encode("cp950") + b"\r\n")
    with open(os.path.join(components, "Version.txt"), "wb") as f:
        f.write(b"1.6.3.10080\r\n")
    desk.start(watcher=False, tray=True)
    desk.start_monitor()
    wait_service(0)
    trayer = wait_for("the tray", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--class", "trayer"], env=desk.env(),
        capture_output=True, text=True).stdout.split(), 20)
    time.sleep(2)

    def shot(name, window="root"):
        subprocess.run(["/usr/bin/import", "-window", window, os.path.join(desk.args.out, name)],
                       env=desk.env(), check=True, timeout=30)

    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", trayer[0]],
                              env=desk.env(), capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in geometry.split())
    x = int(values["X"]) + int(values["WIDTH"]) - 16
    y = int(values["Y"]) + int(values["HEIGHT"]) // 2
    def monitor_windows():
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                               str(desk.monitor.pid), "--name", ".*"], env=desk.env(),
                              capture_output=True, text=True).stdout.split()

    shown_before = monitor_windows()
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env=desk.env(),
                   check=True, timeout=10)
    wait_for("the menu of the tray icon", lambda: len(monitor_windows()) > len(shown_before), 10)
    time.sleep(1)
    shot("monitor-tray-menu.png")
    subprocess.run(["xdotool", "key", "Escape"], env=desk.env(), timeout=10)
    time.sleep(0.5)

    desk.send_window_message(WM_USER + 1, 0, WM_LBUTTONDBLCLK)
    window = wait_for("the About box", lambda: desk.windows_named(CAPTION))[0]
    time.sleep(1)
    shot("monitor-about.png")
    desk.send_window_message(WM_COMMAND, 61005)  # logging on: the long About text
    wait_for("the About box closed", lambda: not desk.windows_named(CAPTION))
    desk.send_window_message(WM_USER + 1, 0, WM_LBUTTONDBLCLK)
    window = wait_for("the About box", lambda: desk.windows_named(CAPTION))[0]
    time.sleep(1)
    shot("monitor-about-debug.png")
    del window
    desk.send_window_message(WM_CLOSE)
    check(desk.monitor.wait(20) == 0, "monitor exit code")


def case_second(desk):
    """A second monitor of the same user: the first shows its About box."""
    desk.start()
    first = desk.start_monitor()
    wait_service(0)
    desk.indicator()
    second = desk.spawn([os.path.join(desk.bin, MONITOR)], "monitor-second")
    check(second.wait(30) == 0, "the second monitor's exit code")
    wait_for("the first monitor's About box", lambda: len(desk.windows_named(CAPTION)) == 1)
    check(first.poll() is None, "the first monitor ended")
    check(len(desk.watcher_items()) == 1, "a second icon")
    check(len(processes_named(SERVICE)) == 1, "a second service")
    check("Another monitor runs" in desk.log(), "the second monitor's line")
    desk.monitor = first
    desk.click("Quit")
    check(first.wait(20) == 0, "monitor exit code")


def case_instructions(desk):
    """Instructions by the window way (signed) and window messages."""
    desk.start()
    desk.start_monitor()
    wait_service(0)
    desk.indicator()
    check(desk.send_instruction("KestrovaInstruction_Stop") == 0, "Stop not answered")
    wait_no_service()
    desk.wait_notice("ARDEQKestrova turned off")
    time.sleep(1.5)
    check(not processes_named(SERVICE), "a start after Stop")
    check(desk.send_instruction("KestrovaInstruction_Start") == 0, "Start not answered")
    wait_service(0)
    before = processes_named(SERVICE)[0][0]
    check(desk.send_instruction("KestrovaInstruction_Restart") == 0, "Restart not answered")
    wait_for("a new service", lambda: [p for p, _ in processes_named(SERVICE) if p != before], 30)
    wait_service(0)
    desk.wait_notice("ARDEQKestrova already restarted")
    # MonitorStart reaches the main window as Start.
    check(desk.send_instruction("KestrovaInstruction_Stop") == 0, "Stop not answered")
    wait_no_service()
    check(desk.send_instruction("KestrovaInstruction_MonitorStart") == 0, "MonitorStart")
    wait_service(0)
    # An instruction nobody knows: two lines, nothing done.
    pid = processes_named(SERVICE)[0][0]
    check(desk.send_instruction("KestrovaInstruction_Dance") == 0, "unknown not answered")
    wait_for("the unknown instruction's lines", lambda: "Receive unknow instruction: "
             "KestrovaInstruction_Dance" in desk.log() and "Receive unknow message: " in desk.log())
    check([p for p, _ in processes_named(SERVICE)] == [pid], "an unknown instruction acted")
    # The commands the menu does not offer: the screenshot key and the
    # automatic update check are settings; the update check starts the
    # upgrader from the monitor's folder, hidden, with "-checkupdate".
    upgrader = os.path.join(desk.bin, "KestrovaUpgrader")
    with open(upgrader, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/upgrader.args\"\n")
    os.chmod(upgrader, 0o755)
    config = desk.path("appdata", "ARDEQKestrova", "ARDEQKestrovaConfig")
    check(desk.send_window_message(WM_COMMAND, 61012) == 0, "WM_COMMAND answer")
    check(desk.send_window_message(WM_COMMAND, 61018) == 0, "WM_COMMAND answer")
    wait_for("the toggled settings", lambda: open(config).read() ==
             "isScreenShot=true\nsilentmode=false\nautocheckupdate=false\n", 10)
    check("Click ScreenCutter" in desk.log(), "the screenshot key's line")
    check(desk.send_window_message(WM_COMMAND, 61017) == 0, "WM_COMMAND answer")
    wait_for("the upgrader's run", lambda: os.path.exists(os.path.join(desk.bin, "upgrader.args")))
    with open(os.path.join(desk.bin, "upgrader.args")) as f:
        check(f.read() == "-checkupdate\n", "the upgrader's arguments")
    check(f"Check Kestrova: {desk.bin}/KestrovaUpgrader.exe" in desk.log(), "the check's line")
    check("ShellExecute error:0" in desk.log(), "the start's line")
    # WM_COMMAND of the language switch, then the double click's About box.
    check(desk.send_window_message(WM_COMMAND, 61010) == 0, "WM_COMMAND answer")
    desk.wait_notice("切换至简体中文")
    wait_for("the Simplified menu", lambda: desk.labels()[:1] == ["停止"] and
             desk.find_item("語言")[2][3][1] is True)
    desk.send_window_message(WM_USER + 1, 0, WM_LBUTTONDBLCLK)
    wait_for("the About box", lambda: len(desk.windows_named(CAPTION)) == 1)
    # WM_CLOSE quits as the menu's Quit does: the icon goes, the service ends.
    check(desk.send_window_message(WM_CLOSE) == 0, "WM_CLOSE answer")
    check(desk.monitor.wait(20) == 0, "monitor exit code")
    wait_no_service()
    wait_for("the indicator gone", lambda: not desk.watcher_items())
    check(not os.path.exists(desk.path("runtime", "kestrova", "windows", MONITOR_CHANNEL)),
          "the monitor's window outlived it")


def case_suicide(desk):
    """The Suicide instruction by the window way ends monitor and service."""
    desk.start()
    desk.start_monitor()
    wait_service(0)
    desk.indicator()
    check(desk.send_instruction("KestrovaInstruction_Suicide") == 0, "Suicide not answered")
    check(desk.monitor.wait(20) == 0, "monitor exit code")
    wait_no_service()
    wait_for("the indicator gone", lambda: not desk.watcher_items())


def case_lock(desk):
    """A locked session: the service ends, the keeper sleeps, the unlock
    brings the service back with attempt 0."""
    desk.start()
    desk.start_logind()
    desk.start_monitor()
    wait_service(0)
    # The monitor's channels and the service each start a watcher; the lock
    # is sent only once the service's own one is listening, else a loaded
    # machine can lock the session before the service subscribes.
    wait_for("the keeper's session watcher", lambda: desk.log_count(
        "Session change watcher: ") >= 2, 20)
    wait_for("the service's session watcher", lambda: desk.log_count(
        "[ARDEQKestrova][Normal] Session change watcher: ") >= 1, 20)
    desk.logind("lock")
    wait_no_service()
    wait_for("the keeper's sleep line",
             lambda: "Detect user switch out event, into sleep mode" in desk.log())
    time.sleep(3)
    check(not processes_named(SERVICE), "the service was started while locked")
    desk.logind("unlock")
    wait_service(0)
    check(desk.log_count("Start Kestrova main program") == 2, "starts while locked")
    desk.click("Quit")
    check(desk.monitor.wait(20) == 0, "monitor exit code")


CASES = {
    "second": case_second,
    "instructions": case_instructions,
    "suicide": case_suicide,
    "lock": case_lock,
    "english": case_english,
    "chinese": case_chinese,
    "settings": case_settings,
    "keeper": case_keeper,
    "about": case_about,
    "screenshots": case_screenshots,
}


def run_case(args):
    desk = Desktop(args, args.case)
    ok = False
    try:
        CASES[args.case](desk)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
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
        argv = [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:]
        unshare = shutil.which("unshare")
        if unshare and subprocess.run([unshare, "--pid", "--fork", "--mount-proc", "true"],
                                      capture_output=True).returncode == 0:
            argv = [unshare, "--pid", "--fork", "--mount-proc", "--kill-child"] + argv
        else:
            print("unshare --pid is not available: the case runs beside every other process")
        return subprocess.run(argv).returncode
    return run_case(args)


if __name__ == "__main__":
    sys.exit(main())
