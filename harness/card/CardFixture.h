#pragma once
// A smart card in a reader for tests and benchmarks, without hardware:
// pcscd in the foreground with vsmartcard's virtual reader driver, and our
// bridge (kestrova_vcardbridge) plugging a libcacard card into it. OpenSC's
// PKCS#11 module then sees a CAC card in "Virtual PCD 00 00".
//
// pcscd and vpcd's TCP port are one per machine: tests that use them take
// the CTest resource lock "pcscd". Everything started here is stopped by its
// process id; a pcscd that already ran is used and left running.

#include <sys/types.h>

#include <string>

// OpenSC's PKCS#11 module, as Debian installs it.
extern const char* const kCardModule;

// The card's content, made by harness/card/make-card-db.
struct CardContent {
    std::string folder;   // holds db/ and the PEM files
    std::string pin;
    std::string caPem;    // the test authority
    std::string signPem;  // holder certificate for signing (RSA-2048)
    std::string encPem;   // holder certificate for encryption (RSA-2048)
};

// Makes the NSS database and certificates in folder (about a second).
bool cardProvision(const std::string& folder, CardContent& out, std::string* outError = nullptr);

struct CardPcscd {
    CardPcscd() = default;
    CardPcscd(const CardPcscd&) = delete;
    CardPcscd& operator=(const CardPcscd&) = delete;
    ~CardPcscd(); // stops it when it is ours

    pid_t pid = -1;     // ours; -1 when none or another one serves
    std::string logPath;
};

// Starts `pcscd -f` (its output into logPath) unless one answers already, and
// waits until its socket accepts connections.
bool cardStartPcscd(CardPcscd& pcscd, const std::string& logPath, std::string* outError = nullptr);
void cardStopPcscd(CardPcscd& pcscd);

struct CardBridgeOptions {
    int tries = 3;          // the PIN retry counter of the card
    int signDelayMs = 0;    // each signature waits this long
    bool inserted = true;   // in the reader from the start
    int port = 35963;       // vpcd's first reader
};

struct CardBridge {
    CardBridge() = default;
    CardBridge(const CardBridge&) = delete;
    CardBridge& operator=(const CardBridge&) = delete;
    ~CardBridge(); // stops it

    pid_t pid = -1;
    int commandFd = -1; // its standard input
    int replyFd = -1;   // its standard output
    std::string replies;
    std::string errorPath;
};

// Starts the bridge with the card's database; with options.inserted waits
// until the card sits in the reader.
bool cardStartBridge(CardBridge& bridge, const CardContent& content,
                     const CardBridgeOptions& options = {}, std::string* outError = nullptr);
// Puts the card into the reader / pulls it out. True once the bridge did it
// (OpenSC notices within a second).
bool cardInsert(CardBridge& bridge);
bool cardRemove(CardBridge& bridge);
// Makes each later signature take delayMs longer.
bool cardSetSignDelay(CardBridge& bridge, int delayMs);
void cardStopBridge(CardBridge& bridge);
