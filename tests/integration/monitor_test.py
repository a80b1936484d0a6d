#!/usr/bin/python3
"""Black-box tests of the tray monitor's face on a desktop of its own (see
monitor_desktop.py): the indicator and its menu in English and Chinese, the
settings, the About box, and the XEmbed tray's screenshots. The monitor as
the service's keeper is tested in monitor_service_test.py.

    monitor_test.py --case NAME --bin-dir BUILD/bin [--keep]
    monitor_test.py --case screenshots --bin-dir BUILD/bin --out FOLDER
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor_desktop import (CAPTION, MONITOR, SERVICE, WM_CLOSE, WM_COMMAND, WM_LBUTTONDBLCLK,
                             WM_USER, check, main, processes_named, wait_for, wait_no_service,
                             wait_service, watchdogs)  # noqa: E402
# bench/monitor_idle.py reaches the desktop through this module.
from monitor_desktop import Desktop  # noqa: E402,F401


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




CASES = {
    "english": case_english,
    "chinese": case_chinese,
    "settings": case_settings,
    "about": case_about,
    "screenshots": case_screenshots,
}


if __name__ == "__main__":
    sys.exit(main(CASES, __file__))
