#!/usr/bin/python3
"""The monitor's keys on a desktop of its own: screenshots on the Print key
and the hidden key sequences typed into the About box, pressed with xdotool.
The desktop (Xvfb, session bus, StatusNotifierWatcher, dunst) and the
helpers come from monitor_desktop.py; each case runs in a PID namespace of its
own like those.

    monitor_keys_test.py --case print|sequence --bin-dir BUILD/bin [--keep]
"""

import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitor_desktop as mt  # noqa: E402

SCREEN = (1280, 800)  # the desktop's Xvfb screen
SHORT_SEQUENCE = ["F12", "d", "e", "b", "u", "g"]
LONG_SEQUENCE = ["k", "e", "s", "t", "r", "o", "v", "a", "l", "o", "g", "s"]


def xdotool(desk, *arguments):
    subprocess.run(["xdotool", *arguments], env=desk.env(), check=True, timeout=60)


def type_keys(desk, keys):
    """Each key held for a moment, as a person types: the monitor looks at
    the keyboard every 50 ms."""
    arguments = []
    for key in keys:
        arguments += ["keydown", key, "sleep", "0.2", "keyup", key, "sleep", "0.12"]
    xdotool(desk, *arguments)


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    mt.check(header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", f"{path} is no PNG")
    return struct.unpack(">II", header[16:24])


def case_print(desk):
    folder = desk.path("appdata", "ARDEQKestrova")
    os.makedirs(folder, exist_ok=True)
    settings = os.path.join(folder, "ARDEQKestrovaConfig")
    # Notices off: the screenshot's notice shows all the same.
    with open(settings, "w") as f:
        f.write("isScreenShot=true\nsilentmode=true\nautocheckupdate=true\n")
    desk.start()
    desk.start_monitor()
    desk.indicator()
    time.sleep(0.5)
    # Held for a second and a half: one picture.
    xdotool(desk, "keydown", "Print", "sleep", "1.5", "keyup", "Print")
    desk_folder = desk.path("desktop")
    mt.wait_for("the screenshot's notice",
                lambda: [n for n in desk.notices() if n.startswith("Output ")], 30)
    time.sleep(1.5)
    files = os.listdir(desk_folder)
    mt.check(len(files) == 1, f"one file expected, got {files}")
    mt.check(re.fullmatch(r"ARDEQKestrova Screenshots \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png", files[0]),
             f"file name {files[0]!r}")
    path = os.path.join(desk_folder, files[0])
    mt.check(png_size(path) == SCREEN, f"picture size {png_size(path)}")
    notices = [n for n in desk.notices() if n.startswith("Output ")]
    mt.check(notices == [f"Output {path} to desktop success"], f"notices {notices}")

    # The hidden command switches screenshots off: the key does nothing.
    desk.send_window_message(mt.WM_COMMAND, 61012)
    mt.wait_for("the setting written", lambda: "isScreenShot=false" in open(settings).read())
    mt.check(desk.log_count("Click ScreenCutter") == 1, "the command's line")
    type_keys(desk, ["Print"])
    time.sleep(2.5)
    mt.check(len(os.listdir(desk_folder)) == 1, "a picture with screenshots off")
    desk.click("Quit")
    mt.check(desk.monitor.wait(20) == 0, "monitor exit code")


def case_sequence(desk):
    desk.start()
    desk.start_monitor()
    desk.indicator()
    # No About box yet (and none open): nothing is read.
    type_keys(desk, SHORT_SEQUENCE)
    time.sleep(1)
    mt.check(desk.log_count("User pressed: ") == 0, "keys read without an About box")

    for sequence, notice in ((SHORT_SEQUENCE, "Turn on debug mode"),
                             (LONG_SEQUENCE, "Turn off debug mode")):
        desk.click("About")
        mt.wait_for("the About box", lambda: len(desk.windows_named(mt.CAPTION)) == 1)
        time.sleep(0.5)
        # A key in front does not matter.
        type_keys(desk, ["x"] + sequence)
        mt.wait_for("the About box closed", lambda: not desk.windows_named(mt.CAPTION))
        desk.wait_notice(notice)
    mt.check(desk.log_count("User pressed: 7B") == 1, "F12 read once")
    on = desk.find_item("Log", "Start logging")[1]
    mt.check(on is False, "the Log submenu still says logging is on")

    # Closed again: typing switches nothing (logging is off by now, so only
    # the notices tell).
    type_keys(desk, SHORT_SEQUENCE)
    time.sleep(1.5)
    mt.check(desk.notices().count("Turn on debug mode") == 1, "switched without an About box")
    desk.click("Quit")
    mt.check(desk.monitor.wait(20) == 0, "monitor exit code")


CASES = {"print": case_print, "sequence": case_sequence}


if __name__ == "__main__":
    sys.exit(mt.main(CASES, __file__))
