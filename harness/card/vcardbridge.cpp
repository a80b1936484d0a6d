// A smart card for the tests: libcacard emulates a CAC card whose keys and
// certificates live in an NSS database, and this program plugs it into
// vsmartcard's virtual reader driver (vpcd, loaded by pcscd), so OpenSC meets
// it through PC/SC like a card in a reader.
//
// What a real card does and libcacard does not, the bridge adds: a PIN retry
// counter (VERIFY answers 63 Cx with the tries left, 69 83 once blocked) and,
// on request, a slow signature (the last block of the CAC sign command waits).
//
// Usage: kestrova_vcardbridge --db DIR --certs NICK[,NICK[,NICK]] [--port P]
//            [--tries N] [--sign-delay-ms MS] [--removed]
// Standard input takes one command per line; each is confirmed on standard
// output once done:
//   insert          connect to vpcd (the card is in the reader)  -> "inserted"
//   remove          drop the connection (the card is pulled out) -> "removed"
//   delay MS        wait MS before each signature's last block   -> "delay MS"
//   quit, or the end of input, ends the program.
// "ready" is printed once the card emulator runs.

#include <libcacard.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// vpcd's control bytes (a one-byte frame).
constexpr unsigned char kPowerOff = 0;
constexpr unsigned char kPowerOn = 1;
constexpr unsigned char kReset = 2;
constexpr unsigned char kGetAtr = 4;

constexpr unsigned char kInsVerify = 0x20;
constexpr unsigned char kInsCacSign = 0x42; // P1 0x80: more blocks follow, 0x00: the last

struct Bridge {
    VReader* reader = nullptr;
    int port = 35963;
    int socket = -1;
    std::vector<unsigned char> atr; // kept from the last power-on
    bool powered = false;
    int maxTries = 3;
    int triesLeft = 3;
    bool verified = false;
    int signDelayMs = 0;
    std::string input; // partial command line
};

Bridge gBridge;

void say(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

bool readFully(int fd, unsigned char* data, size_t size)
{
    while (size > 0) {
        // vpcd writes the length and the body separately: without an
        // immediate ACK each frame would sit out the delayed-ACK timer.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        ssize_t got = read(fd, data, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeFrame(int fd, const unsigned char* data, size_t size)
{
    if (size > 0xFFFF)
        return false;
    std::vector<unsigned char> frame(size + 2);
    frame[0] = static_cast<unsigned char>(size >> 8);
    frame[1] = static_cast<unsigned char>(size & 0xFF);
    std::memcpy(frame.data() + 2, data, size);
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t put = write(fd, frame.data() + done, frame.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

void powerOn()
{
    unsigned char atr[64];
    int length = sizeof atr;
    if (vreader_power_on(gBridge.reader, atr, &length) == VREADER_OK) {
        gBridge.atr.assign(atr, atr + length);
        gBridge.powered = true;
    }
    gBridge.verified = false;
}

void powerOff()
{
    vreader_power_off(gBridge.reader);
    gBridge.powered = false;
    gBridge.verified = false;
}

std::vector<unsigned char> status(unsigned sw1, unsigned sw2)
{
    return {static_cast<unsigned char>(sw1), static_cast<unsigned char>(sw2)};
}

std::vector<unsigned char> transmit(const unsigned char* apdu, size_t size)
{
    std::vector<unsigned char> in(apdu, apdu + size);
    std::vector<unsigned char> out(65536 + 2);
    int outLength = static_cast<int>(out.size());
    if (vreader_xfr_bytes(gBridge.reader, in.data(), static_cast<int>(in.size()), out.data(),
                          &outLength) != VREADER_OK)
        return status(0x6F, 0x00);
    out.resize(static_cast<size_t>(outLength));
    return out;
}

// VERIFY with the retry counter a real card keeps. Without data it asks for
// the state: 90 00 while verified, else the tries left.
std::vector<unsigned char> verify(const unsigned char* apdu, size_t size)
{
    if (apdu[2] != 0x00) // P1 0xFF ends the verification: nothing to count
    {
        gBridge.verified = false;
        return transmit(apdu, size);
    }
    if (gBridge.triesLeft <= 0)
        return status(0x69, 0x83);
    bool hasData = size > 5 && apdu[4] != 0;
    if (!hasData) {
        if (gBridge.verified)
            return status(0x90, 0x00);
        return status(0x63, 0xC0 | static_cast<unsigned>(gBridge.triesLeft));
    }
    std::vector<unsigned char> answer = transmit(apdu, size);
    size_t n = answer.size();
    unsigned sw = n >= 2 ? (static_cast<unsigned>(answer[n - 2]) << 8) | answer[n - 1] : 0x6F00;
    if (sw == 0x9000) {
        gBridge.triesLeft = gBridge.maxTries;
        gBridge.verified = true;
        return answer;
    }
    if (sw == 0x6985 || sw == 0x6982 || (sw & 0xFF00) == 0x6300) {
        gBridge.verified = false;
        gBridge.triesLeft--;
        if (gBridge.triesLeft <= 0)
            return status(0x63, 0xC0);
        return status(0x63, 0xC0 | static_cast<unsigned>(gBridge.triesLeft));
    }
    return answer;
}

std::vector<unsigned char> command(const unsigned char* apdu, size_t size)
{
    if (size >= 4 && apdu[1] == kInsVerify)
        return verify(apdu, size);
    if (size >= 4 && apdu[1] == kInsCacSign && apdu[2] == 0x00 && gBridge.signDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(gBridge.signDelayMs));
    return transmit(apdu, size);
}

// One frame from vpcd; false when the connection ended.
bool serveFrame()
{
    unsigned char head[2];
    if (!readFully(gBridge.socket, head, 2))
        return false;
    size_t length = (static_cast<size_t>(head[0]) << 8) | head[1];
    std::vector<unsigned char> payload(length);
    if (length > 0 && !readFully(gBridge.socket, payload.data(), length))
        return false;
    if (length == 1) {
        switch (payload[0]) {
        case kPowerOff:
            powerOff();
            return true;
        case kPowerOn:
        case kReset:
            powerOn();
            return true;
        case kGetAtr:
            // vpcd polls the ATR to see the card: answer from the one kept,
            // since a power-on here would reset the card under OpenSC's feet.
            if (gBridge.atr.empty())
                powerOn();
            return writeFrame(gBridge.socket, gBridge.atr.data(), gBridge.atr.size());
        default:
            return true;
        }
    }
    if (length < 4)
        return writeFrame(gBridge.socket, status(0x67, 0x00).data(), 2);
    std::vector<unsigned char> answer = command(payload.data(), length);
    return writeFrame(gBridge.socket, answer.data(), answer.size());
}

bool connectVpcd()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(gBridge.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    gBridge.socket = fd;
    return true;
}

void disconnect()
{
    if (gBridge.socket >= 0) {
        close(gBridge.socket);
        gBridge.socket = -1;
    }
    powerOff();
    gBridge.atr.clear();
}

// Connects, trying for up to 20 s while pcscd brings vpcd up.
void insert()
{
    if (gBridge.socket < 0) {
        for (int i = 0; i < 200 && !connectVpcd(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    say(gBridge.socket >= 0 ? "inserted" : "insert failed");
}

// Runs one command line; false to end.
bool runCommand(const std::string& line)
{
    if (line == "insert") {
        insert();
    } else if (line == "remove") {
        disconnect();
        say("removed");
    } else if (line.rfind("delay ", 0) == 0) {
        gBridge.signDelayMs = std::atoi(line.c_str() + 6);
        say(("delay " + std::to_string(gBridge.signDelayMs)).c_str());
    } else if (line == "quit") {
        return false;
    } else if (!line.empty()) {
        say("unknown command");
    }
    return true;
}

// Reads what standard input has; false at its end or on "quit".
bool readCommands()
{
    char buffer[256];
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0)
        return false;
    gBridge.input.append(buffer, static_cast<size_t>(got));
    if (gBridge.input.size() > 4096)
        gBridge.input.clear(); // no command is that long
    size_t end;
    while ((end = gBridge.input.find('\n')) != std::string::npos) {
        std::string line = gBridge.input.substr(0, end);
        gBridge.input.erase(0, end + 1);
        if (!runCommand(line))
            return false;
    }
    return true;
}

bool parseArguments(int argc, char** argv, std::string& db, std::string& certs, bool& removed)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--db" && hasValue)
            db = argv[++i];
        else if (arg == "--certs" && hasValue)
            certs = argv[++i];
        else if (arg == "--port" && hasValue)
            gBridge.port = std::atoi(argv[++i]);
        else if (arg == "--tries" && hasValue)
            gBridge.maxTries = std::atoi(argv[++i]);
        else if (arg == "--sign-delay-ms" && hasValue)
            gBridge.signDelayMs = std::atoi(argv[++i]);
        else if (arg == "--removed")
            removed = true;
        else
            return false;
    }
    gBridge.triesLeft = gBridge.maxTries;
    return !db.empty() && !certs.empty() && gBridge.maxTries > 0 && gBridge.maxTries <= 15 &&
           gBridge.port > 0 && gBridge.port < 65536;
}

} // namespace

int main(int argc, char** argv)
{
    std::string db, certs;
    bool removed = false;
    if (!parseArguments(argc, argv, db, certs, removed)) {
        std::fprintf(stderr,
                     "usage: %s --db DIR --certs NICK[,NICK[,NICK]] [--port P] [--tries N] "
                     "[--sign-delay-ms MS] [--removed]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // soft=(slot name, reader name, card type, card type parameters, certificate nicknames)
    std::string options = "db=\"sql:" + db + "\" use_hw=no soft=(,Virtual CAC,CAC,," + certs + ")";
    VCardEmulOptions* emulOptions = vcard_emul_options(options.c_str());
    if (emulOptions == nullptr || vcard_emul_init(emulOptions) != VCARD_EMUL_OK) {
        std::fprintf(stderr, "the card emulator does not start (database %s)\n", db.c_str());
        return 1;
    }
    gBridge.reader = vreader_get_reader_by_name("Virtual CAC");
    if (gBridge.reader == nullptr) {
        std::fprintf(stderr, "the emulated reader is missing\n");
        return 1;
    }
    say("ready");
    if (!removed)
        insert();

    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {gBridge.socket, POLLIN, 0}};
        int count = gBridge.socket >= 0 ? 2 : 1;
        int ready = poll(fds, static_cast<nfds_t>(count), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0 && !readCommands())
            break;
        if (count == 2 && gBridge.socket >= 0 && fds[1].revents != 0 && !serveFrame()) {
            // vpcd went away (pcscd stopped): the card is out until told otherwise.
            disconnect();
            say("removed");
        }
    }
    disconnect();
    vreader_free(gBridge.reader);
    vcard_emul_finalize();
    return 0;
}
