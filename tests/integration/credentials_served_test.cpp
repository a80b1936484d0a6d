// The credentials as a client meets them: the real service's TLS handshake
// presents the stored EC certificate, proves it holds the matching key, and
// the chain verifies against the built root for the loopback names.

#include "harness/itest/KestrovaITest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/Key.h"

namespace {

// Path of the EC root PEM, fixed at build time; both openssl -CAfile and certtool
// --load-ca-certificate read it.
const std::string kRootEC = KESTROVA_TEST_ROOT_EC;

// Cuts the first PEM certificate out of command output, from its BEGIN line through the line feed
// after its END line, and returns empty when either marker is missing. Because the cut always ends
// in a line feed, the stored text compared against it must end in one too.
std::string firstCertificate(const std::string& output) {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----\n";
    size_t from = output.find(begin);
    size_t to = from == std::string::npos ? from : output.find(end, from);
    return to == std::string::npos ? std::string() : output.substr(from, to + end.size() - from);
}

TEST(ServedChain, IsTheStoredCertificateAndVerifiesAgainstTheBuiltRoot) {
    ITEST_REQUIRE_TLS_ROOTS();
    std::string error;
    auto service = itestStartService({}, &error);
    ASSERT_TRUE(service) << error;
    ASSERT_FALSE(service->ports.empty());
    const std::string port = std::to_string(service->ports[0]);

    // The text is copied into storedPem before its buffer is released with free.
    char* stored = getServerCertificate();
    ASSERT_NE(nullptr, stored);
    const std::string storedPem = stored + 1; // without the leading line feed
    free(stored);

    struct Case {
        const char* address;
        const char* check;
        const char* value;
        bool verifies;
    } cases[] = {
        {"127.0.0.1", "-verify_hostname", "localhost", true},
        {"127.0.0.1", "-verify_ip", "127.0.0.1", true},
        {"[::1]", "-verify_hostname", "localhost", true},
        // The alternative names list 127.0.0.1 only.
        {"[::1]", "-verify_ip", "::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.check + " " + c.value);
        // -verify_return_error makes a failed check end the handshake with a nonzero exit code,
        // and -showcerts prints the served certificates so that firstCertificate finds the leaf
        // among them.
        ITestCommandResult r =
            itestRunCommand({"openssl", "s_client", "-connect", std::string(c.address) + ":" + port,
                             "-servername", "localhost", "-showcerts", "-CAfile", kRootEC,
                             "-verify_return_error", c.check, c.value},
                            60);
        if (c.verifies) {
            EXPECT_EQ(0, r.exitCode) << r.output;
            EXPECT_NE(std::string::npos, r.output.find("Verify return code: 0 (ok)")) << r.output;
            EXPECT_EQ(storedPem, firstCertificate(r.output)) << r.output;
        } else {
            // For the refused address only the exit code is checked; no particular output text is
            // expected.
            EXPECT_NE(0, r.exitCode) << r.output;
        }
    }

    // certtool agrees on the chain as served.
    ITestCommandResult served =
        itestRunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername",
                         "localhost", "-showcerts"},
                        60);
    const std::string chainPath = service->tmpDir + "/served-chain.pem";
    // Only the first served certificate is written, so certtool checks that single certificate
    // against the EC root for the name localhost.
    std::ofstream(chainPath) << firstCertificate(served.output);
    ITestCommandResult verify =
        itestRunCommand({"certtool", "--verify", "--verify-hostname", "localhost",
                         "--load-ca-certificate", kRootEC, "--infile", chainPath},
                        60);
    EXPECT_EQ(0, verify.exitCode) << verify.output;
    EXPECT_NE(std::string::npos, verify.output.find("Chain verification output: Verified"))
        << verify.output;
}

} // namespace
