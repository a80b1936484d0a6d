#!/usr/bin/python3
"""The desktop's session signals, for tests, on private buses.

  desktop_bus.py logind ADDRESS READY
      Serves a small org.freedesktop.login1 on the bus at ADDRESS: the
      Manager's GetSessionByPID and GetSession give one session object with
      the properties Id, Remote, Active and LockedHint and the signals Lock and
      Unlock. Touches the file READY once the name is owned, then serves until
      killed. The test steers it through the Control interface below.

  desktop_bus.py control ADDRESS COMMAND [VALUE]
      Asks the logind above to: "lock" / "unlock" (emit the signal),
      "lockedhint true|false" (change the property, value in the signal),
      "lockedhint-invalidated true|false" (change it, signal without the
      value), "active true|false", "remote true|false" (no signal),
      "bypid false|true" (GetSessionByPID fails from now on, as for a
      program outside every session; the user's Display session remains).

  desktop_bus.py screensaver ADDRESS INTERFACE true|false
      Emits ActiveChanged(b) of INTERFACE (org.gnome.ScreenSaver, ...) on
      the bus at ADDRESS, as a screen locker does, and exits.
"""

import sys

import dbus
import dbus.service

LOGIND = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "org.kestrova.Test.Control"
SESSION_PATH = "/org/freedesktop/login1/session/test"
USER_PATH = "/org/freedesktop/login1/user/test"


def connect(address):
    return dbus.bus.BusConnection(address)


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)
        self.values = {
            "Id": dbus.String("test"),
            "Remote": dbus.Boolean(False),
            "Active": dbus.Boolean(True),
            "LockedHint": dbus.Boolean(False),
        }

    @dbus.service.signal(SESSION, signature="")
    def Lock(self):
        pass

    @dbus.service.signal(SESSION, signature="")
    def Unlock(self):
        pass

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def Command(self, command, value):
        flag = dbus.Boolean(value == "true")
        if command == "lock":
            self.Lock()
        elif command == "unlock":
            self.Unlock()
        elif command == "lockedhint":
            self.values["LockedHint"] = flag
            self.PropertiesChanged(SESSION, {"LockedHint": flag}, [])
        elif command == "lockedhint-invalidated":
            self.values["LockedHint"] = flag
            self.PropertiesChanged(SESSION, dbus.Dictionary({}, signature="sv"), ["LockedHint"])
        elif command == "active":
            self.values["Active"] = flag
            self.PropertiesChanged(SESSION, {"Active": flag}, [])
        elif command == "remote":
            self.values["Remote"] = flag
        elif command == "bypid":
            self.manager.by_pid = bool(flag)
        else:
            raise ValueError("unknown command " + command)


class NoSessionForPID(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.login1.NoSessionForPID"


class User(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, USER_PATH)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if str(name) != "Display":
            raise dbus.DBusException("no property " + str(name))
        return dbus.Struct((dbus.String("test"), dbus.ObjectPath(SESSION_PATH)), signature="so")


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.by_pid = True

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        if not self.by_pid:
            raise NoSessionForPID("PID does not belong to any known session")
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetUser(self, uid):
        return dbus.ObjectPath(USER_PATH)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetSession(self, session_id):
        return dbus.ObjectPath(SESSION_PATH)


def serve_logind(address, ready):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = connect(address)
    manager = Manager(bus)
    session = Session(bus)
    session.manager = manager
    keep = (manager, session, User(bus), dbus.service.BusName(LOGIND, bus))
    with open(ready, "w"):
        pass
    GLib.MainLoop().run()
    del keep


def control(address, command, value):
    bus = connect(address)
    proxy = bus.get_object(LOGIND, SESSION_PATH)
    proxy.Command(command, value, dbus_interface=CONTROL)


def screensaver(address, interface, value):
    bus = connect(address)
    path = "/" + interface.replace(".", "/")
    signal = dbus.lowlevel.SignalMessage(path, interface, "ActiveChanged")
    signal.append(dbus.Boolean(value == "true"))
    bus.send_message(signal)
    bus.flush()


def main(argv):
    if len(argv) >= 4 and argv[1] == "logind":
        serve_logind(argv[2], argv[3])
    elif len(argv) >= 4 and argv[1] == "control":
        control(argv[2], argv[3], argv[4] if len(argv) > 4 else "")
    elif len(argv) >= 5 and argv[1] == "screensaver":
        screensaver(argv[2], argv[3], argv[4])
    else:
        sys.stderr.write(__doc__)
        return 64
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
