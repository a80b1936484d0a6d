// "-importRootCACert" against real NSS databases and a system trust folder of
// the sandbox: every browser store of the HOME gets both roots of this build,
// a second run changes nothing, and an older root of the same subject goes.

#include "tests/integration/worker_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace worker_test;

namespace {

// Base64 bodies of the PEM certificates of a text, without line breaks.
std::set<std::string> pemBodies(const std::string& text) {
    std::set<std::string> bodies;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        size_t stop = text.find(end, at);
        if (stop == std::string::npos)
            break;
        std::string body;
        for (size_t i = at + begin.size(); i < stop; i++)
            if (text[i] != '\n' && text[i] != '\r')
                body += text[i];
        bodies.insert(body);
        at = stop;
    }
    return bodies;
}

std::string shellQuoted(const std::string& text) {
    return "'" + text + "'";
}

struct TrustFixture {
    WorkerSandbox sandbox;
    std::string ec = *pemBodies(readFile(KESTROVA_WORKER_ROOT_EC)).begin();
    std::string rsa = *pemBodies(readFile(KESTROVA_WORKER_ROOT_RSA)).begin();
    std::string stale;
    std::string chromium = sandbox.home() + "/.pki/nssdb";
    std::string firefoxClassic = sandbox.home() + "/.mozilla/firefox/k3x1.default";
    std::string firefoxEsr = sandbox.home() + "/.config/mozilla/firefox/p9q2.default-esr";

    // A root of an older build: same subject, another key, as the
    // credentials generator writes it (GnuTLS, printable strings).
    bool makeStaleRoot() {
        std::string folder = sandbox.root() + "/stale";
        fs::create_directories(folder);
        writeFile(folder + "/template",
                  "organization = \"ARDEQKestrova\"\ncn = \"ARDEQKestrova Local Root\"\n"
                  "ca\ncert_signing_key\nexpiration_days = 30\n");
        WorkerRun run = sandbox.shell(
            "cd " + shellQuoted(folder) +
            " && certtool --generate-privkey --key-type ecdsa --outfile key.pem 2>/dev/null"
            " && certtool --generate-self-signed --load-privkey key.pem --template template"
            " --outfile stale.pem 2>/dev/null");
        if (run.exitCode != 0)
            return false;
        auto bodies = pemBodies(readFile(folder + "/stale.pem"));
        if (bodies.size() != 1)
            return false;
        stale = *bodies.begin();
        return true;
    }

    std::string certutil(const std::string& arguments) {
        return sandbox.shell("certutil " + arguments).output;
    }

    // Certificates of the roots' subject in a database: certutil hands out
    // every certificate of the subject for any nickname of it.
    std::set<std::string> rootsIn(const std::string& database) {
        std::set<std::string> found;
        for (const char* nick : {"ARDEQKestrova Local Root EC", "ARDEQKestrova Local Root RSA",
                                 "Old Kestrova"})
            for (const std::string& body : pemBodies(certutil(
                     "-L -d " + shellQuoted("sql:" + database) + " -n " + shellQuoted(nick) + " -a")))
                found.insert(body);
        return found;
    }

    void prepareHome() {
        ASSERT_TRUE(makeStaleRoot());
        // Chromium: a database that already holds an older root and a
        // certificate of someone else.
        fs::create_directories(chromium);
        ASSERT_EQ(sandbox.shell("certutil -N -d " + shellQuoted("sql:" + chromium) +
                                " --empty-password")
                      .exitCode,
                  0);
        ASSERT_EQ(sandbox.shell("certutil -A -d " + shellQuoted("sql:" + chromium) +
                                " -n 'Old Kestrova' -t C,, -i " +
                                shellQuoted(sandbox.root() + "/stale/stale.pem"))
                      .exitCode,
                  0);
        ASSERT_EQ(sandbox.shell("certutil -A -d " + shellQuoted("sql:" + chromium) +
                                " -n 'Someone Else' -t C,, -i /etc/ssl/certs/ISRG_Root_X1.pem")
                      .exitCode,
                  0);
        // Firefox: one profile in each place; the classic one has run once
        // (a database), the ESR one not yet; a listed profile that is gone.
        fs::create_directories(firefoxClassic);
        ASSERT_EQ(sandbox.shell("certutil -N -d " + shellQuoted("sql:" + firefoxClassic) +
                                " --empty-password")
                      .exitCode,
                  0);
        writeFile(sandbox.home() + "/.mozilla/firefox/profiles.ini",
                  "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\n"
                  "IsRelative=1\nPath=k3x1.default\nDefault=1\n\n[Profile1]\nName=gone\n"
                  "IsRelative=1\nPath=gone.profile\n");
        fs::create_directories(firefoxEsr);
        writeFile(sandbox.home() + "/.config/mozilla/firefox/profiles.ini",
                  "[Install3B6073811A6ABF12]\nDefault=p9q2.default-esr\nLocked=1\n\n"
                  "[Profile0]\nName=default-esr\nIsRelative=0\nPath=" +
                      firefoxEsr + "\n");
        // The system store holds an older root under another file name.
        fs::create_directories(sandbox.trust() + "/usr/local/share/ca-certificates");
        fs::copy_file(sandbox.root() + "/stale/stale.pem",
                      sandbox.trust() + "/usr/local/share/ca-certificates/kestrova-old.crt");
    }
};

} // namespace

TEST(WorkerTrust, EveryBrowserStoreOnceAndStaleRootsReplaced) {
    TrustFixture f;
    f.prepareHome();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(f.rootsIn(f.chromium), std::set<std::string>{f.stale});

    WorkerRun first = f.sandbox.run({"-importRootCACert"});
    EXPECT_EQ(first.exitCode, 0);
    const std::string& out = first.output;
    EXPECT_NE(out.find("Chromium (" + f.chromium + "): replaced an older root"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Firefox (" + f.firefoxClassic + "): added"), std::string::npos) << out;
    EXPECT_NE(out.find("Firefox (" + f.firefoxEsr + "): added"), std::string::npos) << out;
    EXPECT_EQ(out.find("gone.profile"), std::string::npos) << out;
    if (geteuid() == 0) {
        EXPECT_NE(out.find("System (" + f.sandbox.trust() +
                           "/usr/local/share/ca-certificates): replaced an older root"),
                  std::string::npos)
            << out;
    }

    const std::set<std::string> both{f.ec, f.rsa};
    for (const std::string& database : {f.chromium, f.firefoxClassic, f.firefoxEsr}) {
        SCOPED_TRACE(database);
        EXPECT_EQ(f.rootsIn(database), both);
        std::string listing = f.certutil("-L -d " + shellQuoted("sql:" + database));
        EXPECT_NE(listing.find("ARDEQKestrova Local Root EC"), std::string::npos) << listing;
        EXPECT_NE(listing.find("ARDEQKestrova Local Root RSA"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("Old Kestrova"), std::string::npos) << listing;
    }
    // Someone else's certificate is left alone.
    EXPECT_NE(f.certutil("-L -d " + shellQuoted("sql:" + f.chromium)).find("Someone Else"),
              std::string::npos);
    EXPECT_FALSE(f.sandbox.logHas("Import root CA failed"));
    EXPECT_TRUE(f.sandbox.logHas("[Normal] Import root CA ECC: Replaced an older root"));
    EXPECT_TRUE(f.sandbox.logHas("[Normal] Root CA store: Firefox " + f.firefoxEsr));

    if (geteuid() == 0) {
        std::string anchors = f.sandbox.trust() + "/usr/local/share/ca-certificates";
        EXPECT_FALSE(fs::exists(anchors + "/kestrova-old.crt"));
        EXPECT_EQ(pemBodies(readFile(anchors + "/ARDEQKestrovaRootEC.crt")),
                  std::set<std::string>{f.ec});
        EXPECT_EQ(pemBodies(readFile(anchors + "/ARDEQKestrovaRootRSA.crt")),
                  std::set<std::string>{f.rsa});
        // update-ca-certificates built the bundle of the sandbox's anchors.
        std::set<std::string> bundle =
            pemBodies(readFile(f.sandbox.trust() + "/etc/ssl/certs/ca-certificates.crt"));
        EXPECT_EQ(bundle.count(f.ec), 1u);
        EXPECT_EQ(bundle.count(f.rsa), 1u);
        EXPECT_EQ(bundle.count(f.stale), 0u);
    }

    // A second run finds everything in place and adds nothing.
    std::string before = f.certutil("-L -d " + shellQuoted("sql:" + f.chromium));
    WorkerRun second = f.sandbox.run({"-importRootCACert"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.output.find(": added"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find(": replaced"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("Chromium (" + f.chromium + "): already trusted"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(f.certutil("-L -d " + shellQuoted("sql:" + f.chromium)), before);
    for (const std::string& database : {f.chromium, f.firefoxClassic, f.firefoxEsr})
        EXPECT_EQ(f.rootsIn(database), both) << database;
}

// A HOME without any database: Chromium's is made. A store that cannot be
// opened is reported with the store line and the failure of each root, and
// the others are still served.
TEST(WorkerTrust, MissingDatabaseMadeUnopenableOneReported) {
    {
        WorkerSandbox sandbox;
        WorkerRun run = sandbox.run({"-importRootCACert"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(fs::exists(sandbox.home() + "/.pki/nssdb/cert9.db"));
        EXPECT_NE(run.output.find("Chromium (" + sandbox.home() + "/.pki/nssdb): added"),
                  std::string::npos)
            << run.output;
    }
    {
        WorkerSandbox sandbox;
        // ~/.pki is a file: the database folder cannot be made.
        writeFile(sandbox.home() + "/.pki", "not a folder");
        std::string profile = sandbox.home() + "/.mozilla/firefox/a.default";
        fs::create_directories(profile);
        writeFile(sandbox.home() + "/.mozilla/firefox/profiles.ini",
                  "[Profile0]\nIsRelative=1\nPath=a.default\n");
        WorkerRun run = sandbox.run({"-importRootCACert"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_NE(run.output.find("Chromium (" + sandbox.home() + "/.pki/nssdb): failed"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("Firefox (" + profile + "): added"), std::string::npos)
            << run.output;
        EXPECT_TRUE(sandbox.logHas("[Error] The CA system store did not open: "));
        EXPECT_TRUE(sandbox.logHas("[Error] Import root CA failed ECC"));
        EXPECT_TRUE(sandbox.logHas("[Error] Import root CA failed RSA"));
    }
}

// Run by a user without administrator rights: the system's anchors are not
// touched (not even tried), the user's own databases are served.
TEST(WorkerTrust, UserRunLeavesTheSystemStoreAlone) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root to become another user (setpriv)";
    WorkerSandbox sandbox;
    const uid_t nobody = 65534;
    fs::permissions(sandbox.root(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    ASSERT_EQ(chown(sandbox.home().c_str(), nobody, nobody), 0);
    WorkerRun run = sandbox.shell("exec setpriv --reuid=65534 --regid=65534 --clear-groups "
                                  "\"$WORKER\" -importRootCACert");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("System ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Chromium (" + sandbox.home() + "/.pki/nssdb): added"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(sandbox.trust() + "/usr"));
}
