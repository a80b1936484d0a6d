#!/usr/bin/python3
"""The monitor as the keeper of the service, on a desktop of its own (see
monitor_desktop.py): the service started again when it ends, until the
keeper gives up after eight starts; a second monitor
of the same user, instructions by the window way and window messages, the
Suicide instruction, and a locked session.

    monitor_service_test.py --case NAME --bin-dir BUILD/bin [--keep]
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor_desktop import (CAPTION, MONITOR, MONITOR_CHANNEL, SERVICE, WM_CLOSE, WM_COMMAND,
                             WM_LBUTTONDBLCLK, WM_USER, check, main, processes_named, wait_for,
                             wait_no_service, wait_service)  # noqa: E402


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
    "keeper": case_keeper,
    "second": case_second,
    "instructions": case_instructions,
    "suicide": case_suicide,
    "lock": case_lock,
}


if __name__ == "__main__":
    sys.exit(main(CASES, __file__))
