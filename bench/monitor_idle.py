#!/usr/bin/python3
"""The idle tray monitor: resident memory and wakeups per second.

Starts a desktop of its own (Xvfb, session bus, StatusNotifierWatcher, dunst;
see tests/integration/monitor_test.py) in a PID namespace, the monitor of the
given build with the real service beside it, lets it settle, then reads
/proc/<pid>/status of the monitor: VmRSS, and the context switches of all its
threads over the measuring window (every switch is a wakeup of one thread).
Appends one CSV line to --out and prints it.

    monitor_idle.py --bin-dir build/release/bin [--seconds 10] [--out FILE]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))

import monitor_test  # noqa: E402


def memory_kib(pid):
    """VmRSS, RssAnon, RssFile of /proc/<pid>/status, and the proportional
    set size (shared pages divided among the processes that map them)."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                values[name] = int(rest.split()[0])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    values["Pss"] = int(line.split()[1])
    except OSError:
        pass
    return values


def switches(pid):
    """Per thread (name, voluntary + involuntary context switches)."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            result[tid] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]) +
                           int(fields["nonvoluntary_ctxt_switches"]))
        except OSError:
            continue
    return result


def measure(args):
    desk = monitor_test.Desktop(args, "bench")
    try:
        desk.start()
        monitor = desk.start_monitor()
        monitor_test.wait_service(0, 60)
        desk.indicator()
        time.sleep(args.settle)
        if os.environ.get("MONITOR_IDLE_DEBUG"):
            os.system(f"/usr/bin/python3 {os.environ['MONITOR_IDLE_DEBUG']}")
        before = switches(monitor.pid)
        time.sleep(args.seconds)
        after = switches(monitor.pid)
        memory = memory_kib(monitor.pid)
        per_thread = []
        total = 0
        for tid, (name, count) in after.items():
            delta = count - before.get(tid, (name, 0))[1]
            total += delta
            per_thread.append(f"{name}:{delta / args.seconds:.1f}")
        line = (f"monitor_idle,rss_kib={memory.get('VmRSS', 0)},"
                f"anon_kib={memory.get('RssAnon', 0)},file_kib={memory.get('RssFile', 0)},"
                f"pss_kib={memory.get('Pss', 0)},"
                f"wakeups_per_second={total / args.seconds:.1f},"
                f"threads={len(after)},per_thread={' '.join(sorted(per_thread))}")
        print(line)
        if args.out:
            with open(args.out, "a") as f:
                f.write(line + "\n")
        return 0
    finally:
        desk.stop()
        import shutil
        shutil.rmtree(desk.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--out", default="")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    args.bin_dir = os.path.abspath(args.bin_dir)
    args.keep = False
    args.case = "bench"
    args.desktop_bus = os.path.join(os.path.dirname(HERE), "tests", "helpers", "desktop_bus.py")
    if not args.inner:
        import shutil
        import subprocess
        argv = [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:]
        unshare = shutil.which("unshare")
        if unshare and subprocess.run([unshare, "--pid", "--fork", "--mount-proc", "true"],
                                      capture_output=True).returncode == 0:
            argv = [unshare, "--pid", "--fork", "--mount-proc", "--kill-child"] + argv
        return subprocess.run(argv).returncode
    return measure(args)


if __name__ == "__main__":
    sys.exit(main())
