// Starting and steering the card path of CardFixture.h.

#include "harness/card/CardFixture.h"

#include "harness/itest/KestrovaITest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#ifndef KESTROVA_VCARD_BRIDGE
#error "KESTROVA_VCARD_BRIDGE names the bridge program"
#endif
#ifndef KESTROVA_MAKE_CARD_DB
#error "KESTROVA_MAKE_CARD_DB names the provisioning script"
#endif

// Sets up the card side of integration tests. cardProvision runs the provisioning script on a
// folder and fills a CardContent with the PIN it prints and the certificate paths. cardStartPcscd
// makes sure something answers on pcscd's socket. cardStartBridge spawns the bridge program, sends
// it commands on a pipe to its stdin and reads line replies on a pipe from its stdout. cardInsert,
// cardRemove and cardSetSignDelay each send one command and wait for one exact reply line. The
// stop functions reset pids and descriptors to -1, so repeated stops and the destructors that call
// them do nothing more.
extern char** environ;

const char* const kCardModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

namespace {

using Clock = std::chrono::steady_clock;

// A connect that succeeds on this path is the only sign taken that pcscd serves.
constexpr const char* kPcscdSocket = "/run/pcscd/pcscd.comm";

void setError(std::string* outError, const std::string& text)
{
    if (outError != nullptr)
        *outError = text;
}

// Connects and closes at once, sending nothing. It is true whenever anything accepts on the
// socket, including a pcscd this fixture did not start.
bool pcscdAnswers()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and the copy is limited to size minus one, so sun_path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, kPcscdSocket, sizeof address.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Ends a child: the signal, then SIGKILL when it is still there after the
// grace time; always reaped.
void endChild(pid_t& pid, int signalNumber, int graceMs)
{
    // This guard turns repeated stops into no-ops. It also keeps kill away from pid 0, which
    // signals the whole process group, and from -1, which signals every permitted process.
    if (pid <= 0)
        return;
    kill(pid, signalNumber);
    auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    int status = 0;
    // waitpid gives 0 while the child runs. Reaping it or an error ends the loop. With graceMs
    // 5000 that is about 500 checks of 10 ms before SIGKILL.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

// Reads the bridge's replies until one is exactly `line`; false after the
// timeout or when the bridge ended.
bool awaitReply(CardBridge& bridge, const std::string& line, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t end;
        // Only complete lines are consumed, and a partial tail stays in bridge.replies for the
        // next call. Lines other than the awaited one are discarded.
        while ((end = bridge.replies.find('\n')) != std::string::npos) {
            std::string got = bridge.replies.substr(0, end);
            bridge.replies.erase(0, end + 1);
            if (got == line)
                return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || bridge.replyFd < 0)
            return false;
        pollfd fd{bridge.replyFd, POLLIN, 0};
        // A poll timeout or interruption goes back to the top, where the deadline is checked
        // again.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        ssize_t got = read(bridge.replyFd, buffer, sizeof buffer);
        // A read of 0 means the bridge closed its stdout, usually because it ended.
        if (got <= 0)
            return false;
        bridge.replies.append(buffer, static_cast<size_t>(got));
    }
}

bool sendCommand(CardBridge& bridge, const std::string& command, const std::string& reply,
                 int timeoutMs)
{
    if (bridge.commandFd < 0)
        return false;
    std::string line = command + "\n";
    // A short write counts as failure and is not retried.
    if (write(bridge.commandFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return false;
    return awaitReply(bridge, reply, timeoutMs);
}

} // namespace

bool cardProvision(const std::string& folder, CardContent& out, std::string* outError)
{
    ITestCommandResult made = itestRunCommand({"bash", KESTROVA_MAKE_CARD_DB, folder}, 300);
    if (made.exitCode != 0) {
        setError(outError, "make-card-db failed: " + made.output);
        return false;
    }
    std::istringstream lines(made.output);
    std::string line;
    // The last line starting with "PIN=" wins. Without one the function returns false, even though
    // the paths below are still filled.
    while (std::getline(lines, line))
        if (line.rfind("PIN=", 0) == 0)
            out.pin = line.substr(4);
    out.folder = folder;
    out.caPem = folder + "/ca.crt.pem";
    out.signPem = folder + "/sign.crt.pem";
    out.encPem = folder + "/enc.crt.pem";
    return !out.pin.empty();
}

CardPcscd::~CardPcscd() { cardStopPcscd(*this); }

bool cardStartPcscd(CardPcscd& pcscd, const std::string& logPath, std::string* outError)
{
    // When a daemon already answers, pcscd.pid stays -1, so cardStopPcscd and the destructor leave
    // that daemon running.
    if (pcscdAnswers())
        return true; // one per machine: use the one that serves
    pcscd.logPath = logPath;
    // The fixed path is used when it is executable. Otherwise posix_spawnp searches PATH for
    // "pcscd".
    const char* program = access("/usr/sbin/pcscd", X_OK) == 0 ? "/usr/sbin/pcscd" : "pcscd";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The log is truncated, and stderr is duplicated onto it as well.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // -f keeps pcscd in the foreground, so the spawned pid is the daemon that waitpid watches and
    // endChild stops.
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-f"), nullptr};
    int rc = posix_spawnp(&pcscd.pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pcscd.pid = -1;
        setError(outError, std::string("pcscd does not start: ") + std::strerror(rc));
        return false;
    }
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        if (pcscdAnswers())
            return true;
        int status = 0;
        // A daemon that exits during startup is reaped here instead of being waited on until the
        // deadline.
        if (waitpid(pcscd.pid, &status, WNOHANG) == pcscd.pid) {
            pcscd.pid = -1;
            setError(outError, "pcscd ended at its start (see " + logPath + ")");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cardStopPcscd(pcscd);
    setError(outError, "pcscd's socket never answered");
    return false;
}

void cardStopPcscd(CardPcscd& pcscd) { endChild(pcscd.pid, SIGTERM, 5000); }

CardBridge::~CardBridge() { cardStopBridge(*this); }

bool cardStartBridge(CardBridge& bridge, const CardContent& content,
                     const CardBridgeOptions& options, std::string* outError)
{
    int commandPipe[2];
    int replyPipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. dup2 onto 0 and 1 clears that
    // flag on the copies the bridge uses.
    if (pipe2(commandPipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(replyPipe, O_CLOEXEC) != 0) {
        close(commandPipe[0]);
        close(commandPipe[1]);
        return false;
    }
    bridge.errorPath = content.folder + "/bridge.err";
    std::vector<std::string> arguments = {KESTROVA_VCARD_BRIDGE,
                                          "--db",
                                          content.folder + "/db",
                                          "--certs",
                                          "sign,enc",
                                          "--port",
                                          std::to_string(options.port),
                                          "--tries",
                                          std::to_string(options.tries),
                                          "--sign-delay-ms",
                                          std::to_string(options.signDelayMs)};
    // A bridge started without a card is sent --removed, and startup then waits only for "ready".
    if (!options.inserted)
        arguments.push_back("--removed");
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // NSS and the card emulator are outside code: their leaks at exit are not
    // what the tests look for.
    std::vector<std::string> environment;
    // Every inherited ASAN_OPTIONS entry is dropped whole, so settings other than leak detection
    // are lost as well.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0)
            environment.push_back(*entry);
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commandPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, replyPipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, bridge.errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does no PATH search, so KESTROVA_VCARD_BRIDGE must be a usable path.
    int rc = posix_spawn(&bridge.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that the reply read sees end of file when the bridge
    // exits. It also lets closing commandFd end the bridge's input.
    close(commandPipe[0]);
    close(replyPipe[1]);
    bridge.commandFd = commandPipe[1];
    bridge.replyFd = replyPipe[0];
    // Stopping with pid -1 only closes the two pipe ends kept just above.
    if (rc != 0) {
        bridge.pid = -1;
        cardStopBridge(bridge);
        setError(outError, std::string("the bridge does not start: ") + std::strerror(rc));
        return false;
    }
    // Each awaited line may take up to 30 s.
    if (!awaitReply(bridge, "ready", 30000) ||
        (options.inserted && !awaitReply(bridge, "inserted", 30000))) {
        cardStopBridge(bridge);
        setError(outError, "the bridge did not get the card ready (see " + bridge.errorPath + ")");
        return false;
    }
    return true;
}

bool cardInsert(CardBridge& bridge) { return sendCommand(bridge, "insert", "inserted", 30000); }

bool cardRemove(CardBridge& bridge) { return sendCommand(bridge, "remove", "removed", 10000); }

bool cardSetSignDelay(CardBridge& bridge, int delayMs)
{
    // The bridge is expected to echo the command itself. For example, delayMs 250 sends "delay
    // 250" and waits for that same line.
    return sendCommand(bridge, "delay " + std::to_string(delayMs),
                       "delay " + std::to_string(delayMs), 10000);
}

void cardStopBridge(CardBridge& bridge)
{
    // The stop is graceful first: the bridge's input is closed and the bridge gets up to 3 s to
    // exit. Only then does endChild send SIGTERM, with SIGKILL 3 s later.
    if (bridge.commandFd >= 0) {
        close(bridge.commandFd); // the end of its input ends it
        bridge.commandFd = -1;
        auto deadline = Clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (bridge.pid > 0 && Clock::now() < deadline) {
            if (waitpid(bridge.pid, &status, WNOHANG) == bridge.pid)
                bridge.pid = -1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    endChild(bridge.pid, SIGTERM, 3000);
    // The reply end is closed only after the child is reaped or killed.
    if (bridge.replyFd >= 0) {
        close(bridge.replyFd);
        bridge.replyFd = -1;
    }
}
