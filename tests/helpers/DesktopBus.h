#pragma once
// Private D-Bus buses for tests (header only): a dbus-daemon of the test's
// own that stands in for the system bus or the session bus, a small logind
// served on it, and the screen savers' ActiveChanged signal
// (tests/helpers/desktop_bus.py). Each test starts what it needs and every
// process ends with its object.

#include "tests/helpers/ProcessHelpers.h"
#include "tests/helpers/TestHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrova_test {

inline constexpr const char* kDesktopPython = "/usr/bin/python3";

// Why the buses cannot be made here ("" when they can): the programs are
// missing. Tests skip with that text.
inline std::string desktopBusUnavailable(const std::string& script) {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0)
        return "dbus-daemon is not installed";
    if (access(kDesktopPython, X_OK) != 0 || access(script.c_str(), R_OK) != 0)
        return "python3 or " + script + " is missing";
    ScopedProgram probe({kDesktopPython, "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib"});
    if (probe.wait() != 0)
        return "python3-dbus or python3-gi is not installed";
    return "";
}

// One dbus-daemon listening on a socket in folder.
struct TestBus {
    std::unique_ptr<ScopedProgram> daemon;
    std::string address; // "unix:path=..."; empty when not running
};

inline bool startTestBus(TestBus& bus, const std::string& folder, const std::string& name) {
    std::string socket = folder + "/" + name + ".socket";
    std::string config = folder + "/" + name + ".conf";
    if (!writeFile(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>custom</type>\n"
                   "  <listen>unix:path=" + socket + "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n"))
        return false;
    bus.daemon = std::make_unique<ScopedProgram>(
        std::vector<std::string> {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                  "--nopidfile", "--nosyslog"},
        std::map<std::string, std::string> {}, folder + "/" + name + ".out", folder + "/" + name + ".err");
    if (!bus.daemon->started())
        return false;
    struct stat info {};
    if (!waitFor([&] { return stat(socket.c_str(), &info) == 0 || !bus.daemon->running(); }) ||
        !bus.daemon->running())
        return false;
    bus.address = "unix:path=" + socket;
    return true;
}

// Runs desktop_bus.py with the arguments and waits: its exit code.
inline int runDesktopBus(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {kDesktopPython, script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ScopedProgram program(command);
    return program.wait();
}

// The test logind, serving on the bus at address until the object goes.
struct TestLogind {
    std::unique_ptr<ScopedProgram> program;
};

inline bool startTestLogind(TestLogind& logind, const std::string& script, const std::string& address,
                            const std::string& folder) {
    std::string ready = folder + "/logind.ready";
    logind.program = std::make_unique<ScopedProgram>(
        std::vector<std::string> {kDesktopPython, script, "logind", address, ready},
        std::map<std::string, std::string> {}, folder + "/logind.out", folder + "/logind.err");
    return logind.program->started() &&
           waitFor([&] { return access(ready.c_str(), F_OK) == 0 || !logind.program->running(); }) &&
           logind.program->running();
}

} // namespace kestrova_test
