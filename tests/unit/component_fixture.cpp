// The shared parts of the component's unit tests (component_fixture.h).

#include "tests/unit/component_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace component_test {

// Reads the pipe to its end before pclose, so a command with much output cannot block. If popen
// fails the result is empty and status keeps whatever the caller put there.
std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    // pclose gives a wait status: a normal exit yields its exit code, and an end by a signal
    // yields -1.
    int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Wraps s in single quotes for /bin/sh. Each embedded quote closes the quoting, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

World::World() {
    token = root.folder("token");
    home = root.folder("home");
    exchange = root.folder("home/ARDEQKestrova");
    registry = root.folder("com");
    // Stays -1 if popen fails, which the check below counts as failure.
    int status = -1;
    run(std::string(KESTROVA_MAKE_TEST_TOKEN) + " " + shellQuote(token) +
            " --export-keys >/dev/null 2>&1",
        &status);
    // On failure ready stays false and no variable is set, so every ComponentTest stops at its
    // ready assertion.
    if (status != 0)
        return;
    setenv("SOFTHSM2_CONF", (token + "/softhsm2.conf").c_str(), 1);
    setenv("KESTROVA_PKCS11_MODULE", kModule, 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("KESTROVA_COM_REGISTRY", registry.c_str(), 1);
    kestrova_test::writeFile(registry + "/{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component",
                             std::string(KESTROVA_COMPONENT_FILE) + "\n");
    rsaPem = kestrova_test::readFile(token + "/rsa.crt.pem");
    ecPem = kestrova_test::readFile(token + "/ec.crt.pem");
    rsaDer64 = derBase64(token + "/rsa.crt.pem");
    ecDer64 = derBase64(token + "/ec.crt.pem");
    // Both certificates must convert, since tests compare results against their Base64 DER forms.
    ready = !rsaDer64.empty() && !ecDer64.empty();
}

std::string World::derBase64(const std::string& pem) {
    std::string out = run("openssl x509 -in " + shellQuote(pem) + " -outform DER | base64 -w0");
    return out;
}

bool worldMade = false;

// The static is built on the first call only; worldMade then shows that this process holds the
// shared setup.
World& world() {
    static World w;
    worldMade = true;
    return w;
}

Bstr bstr(const std::string& utf8) {
    BSTR b = nullptr;
    // A failed conversion is recorded as a test failure and yields an empty Bstr.
    EXPECT_EQ(S_OK, bstrFromUtf8Length(utf8.data(), utf8.size(), &b));
    return Bstr(b);
}

std::string utf8(BSTR b) {
    char* text = nullptr;
    if (FAILED(utf8FromBstr(b, &text)) || !text)
        return std::string();
    std::string out(text);
    // utf8FromBstr hands back memory that is released with free.
    free(text);
    return out;
}

std::string take(BSTR b) {
    std::string out = utf8(b);
    SysFreeString(b);
    return out;
}

std::string dataFile(const std::string& name, const std::string& bytes) {
    std::string path = world().root.sub("data/" + name);
    // Truncates any earlier file of that name, so a reused name holds only the latest bytes.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string fromBase64(const std::string& b64) {
    std::string path = dataFile("b64.txt", b64);
    // Decodes through the fixed file b64.txt, which each call overwrites.
    return run("base64 -d " + shellQuote(path));
}

} // namespace component_test
