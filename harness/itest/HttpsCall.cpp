// Calling the service over HTTPS with libcurl, trusting only the built roots.

#include "harness/itest/KestrovaITest.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Guard libcurl's global setup and the build of the root bundle, each done once per process.
std::once_flag gCurlOnce;
std::once_flag gRootsOnce;
// Path of the bundle file once built; stays empty when the bin folder held no roots.
std::string gRootBundle;

// Compares lengths first, then byte by byte through tolower; the cast to unsigned char keeps bytes
// above 127 from reaching tolower as negative values.
bool equalsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lowered(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Also strips the CRLF that libcurl leaves on each header line.
std::string trim(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return text.substr(b, e - b);
}

// libcurl write callback: appends the chunk to the string passed as closure; returning any count
// other than size * count would make libcurl abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* closure)
{
    static_cast<std::string*>(closure)->append(data, size * count);
    return size * count;
}

// Called once per header line, status lines and the blank line that ends the headers included; the
// blank line has no colon and is dropped.
size_t collectHeader(char* data, size_t size, size_t count, void* closure)
{
    auto* reply = static_cast<ITestReply*>(closure);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear(); // a new response (after a 100 Continue)
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos)
        reply->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return size * count;
}

// A character's index in this alphabet is its 6-bit Base64 value.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

// Linear scan in arrival order, so the first of repeated headers wins.
std::optional<std::string> ITestReply::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (equalsNoCase(key, name))
            return value;
    return std::nullopt;
}

// Sets transport options only, leaving URL, callbacks and body to the caller; fresh connections
// also turn off the session-ID cache, so each request pays a full TLS handshake rather than a
// resumed one.
void itestSetLoadClient(void* curl, bool freshConnections)
{
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, itestRootBundle().c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (freshConnections) {
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
}

std::string itestRootBundle()
{
    // The once-flag is spent even when no roots are found, so later calls in this process keep
    // returning "" even if roots appear afterwards.
    std::call_once(gRootsOnce, [] {
        std::vector<fs::path> roots;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(itestBinDir(), ec)) {
            std::string name = lowered(entry.path().filename().string());
            // Matches on the lowered name: a regular file ending in .pem or .crt, longer than the
            // suffix alone, whose name contains "root".
            bool pem = name.size() > 4 && (name.ends_with(".pem") || name.ends_with(".crt"));
            if (entry.is_regular_file() && pem && name.find("root") != std::string::npos)
                roots.push_back(entry.path());
        }
        if (roots.empty())
            return;
        // Sorting gives the same bundle contents from run to run, whatever order the directory
        // lists.
        std::sort(roots.begin(), roots.end());
        // The process id in the name keeps parallel test processes from overwriting each other's
        // bundle.
        std::string path = "/tmp/kit-roots-" + std::to_string(getpid()) + ".pem";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& root : roots) {
            std::ifstream in(root, std::ios::binary);
            // The newline after each file keeps one file's last line from running into the next
            // file's first.
            out << in.rdbuf() << "\n";
        }
        // Set only when the stream is still good; a failed write leaves the bundle empty, which
        // callers treat as no roots.
        if (out)
            gRootBundle = path;
        // The bundle goes away with the test process.
        static struct Remover {
            // This static is constructed after gRootBundle, so at exit it is destroyed first and
            // still sees the path.
            ~Remover()
            {
                if (!gRootBundle.empty())
                    unlink(gRootBundle.c_str());
            }
        } remover;
    });
    return gRootBundle;
}

ITestReply itestRequest(const ITestCall& call)
{
    // call_once makes the global init happen a single time, even when several threads make their
    // first call together.
    std::call_once(gCurlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    ITestReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
        reply.curlError = "curl_easy_init failed";
        return reply;
    }
    // libcurl writes its detailed failure text here; it must stay alive until perform returns.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    std::string url = "https://" + call.urlHost + ":" + std::to_string(call.port) + call.path;
    // CONNECT_TO's HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT form sends the connection to loopback
    // while the URL host still drives SNI and the certificate name check, e.g.
    // "localhost:8443:[::1]:8443".
    std::string connectTo = call.urlHost + ":" + std::to_string(call.port) + ":" +
                            (call.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
                            std::to_string(call.port);
    curl_slist* connectList = curl_slist_append(nullptr, connectTo.c_str());
    curl_slist* headerList = nullptr;
    auto addHeader = [&](const std::string& line) {
        headerList = curl_slist_append(headerList, line.c_str());
    };
    // Bodies are sent at once: the service sees the pieces the way a browser
    // sends them, not after a 100 Continue round.
    addHeader("Expect:");
    if (call.origin)
        addHeader("Origin: " + *call.origin);
    if (call.referer)
        addHeader("Referer: " + *call.referer);
    // Given this way, it replaces the Host header libcurl derives from the URL.
    if (call.host)
        addHeader("Host: " + *call.host);
    // Content-Type is added only for POST.
    if (call.method == "POST" && !call.contentType.empty())
        addHeader("Content-Type: " + call.contentType);
    for (const auto& line : call.headers)
        addHeader(line);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectList);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, call.timeoutSeconds);
    // Each call opens a connection of its own and never leaves one for reuse.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // libcurl takes the minimum and maximum TLS version in one value, OR-ed together; 0 for both
    // leaves the library default.
    if (call.tlsMin || call.tlsMax)
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, call.tlsMin | call.tlsMax);
    // The "host!" prefix tells libcurl the value is an address, not an interface name.
    std::string interfaceName = "host!" + call.localAddress;
    if (!call.localAddress.empty())
        curl_easy_setopt(curl, CURLOPT_INTERFACE, interfaceName.c_str());
    std::string bundle = itestRootBundle();
    // When verification is not wanted, or no roots were built, both the chain check and the host
    // name check are turned off.
    if (call.verifyPeer && !bundle.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (call.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps a pointer to the body, not a copy; call is borrowed for the whole
        // function, so the body outlives perform.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    } else if (call.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        if (!call.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(call.body.size()));
        } else {
            // HEAD needs NOBODY so libcurl does not wait for a body; other bodiless methods such
            // as DELETE keep 0.
            curl_easy_setopt(curl, CURLOPT_NOBODY, call.method == "HEAD" ? 1L : 0L);
        }
    }
    CURLcode rc = curl_easy_perform(curl);
    reply.curlCode = rc;
    // Prefers the detailed buffer text; an empty buffer falls back to the generic text for the
    // code.
    if (rc != CURLE_OK)
        reply.curlError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    // Read whatever rc was, so reply.status holds what libcurl reports even after a failed
    // transfer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    // The lists are freed only after cleanup, since the handle refers to them until then.
    curl_slist_free_all(headerList);
    curl_slist_free_all(connectList);
    return reply;
}

std::string itestBase64Encode(const std::string& data)
{
    std::string out;
    // Four characters per started group of three bytes: 5 bytes reserve 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // Full three-byte groups: "Man" gives v = 0x4D616E, whose 6-bit indices 19, 22, 5 and 46 spell
    // "TWFu".
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two leftover bytes: "Ma" gives 0x4D6100 and "TWE=", while "M" gives "TQ==".
    if (i < data.size()) {
        unsigned v = bytes[i] << 16;
        if (i + 1 < data.size())
            v |= bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += (i + 1 < data.size()) ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> itestBase64Decode(const std::string& text)
{
    // Only padded Base64 is accepted: the length must be a multiple of four, so "TWE" is rejected.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    unsigned value = 0;
    int bits = 0;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            // '=' is allowed only in the last two places, and nothing but '=' may follow one.
            if (i + 2 < text.size())
                return std::nullopt;
            ++padding;
            continue;
        }
        if (padding)
            return std::nullopt;
        const char* at = strchr(kAlphabet, c);
        // strchr also finds the terminating NUL, so c == '\0' has to be rejected on its own.
        if (!at || c == '\0')
            return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(at - kAlphabet);
        bits += 6;
        // Each full 8 bits emit a byte: in "TWE=", T and W yield 'M', E yields 'a', and the 2 bits
        // left over are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

std::string itestPercentEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Unreserved characters pass as they are; every other byte becomes %XX, so Base64's '+',
        // '/' and '=' become "%2B", "%2F" and "%3D".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string itestEncodeParameter(const std::string& json)
{
    // Percent-encoding keeps Base64's '+' from being read as a space when the form body is
    // decoded.
    return "Parameter=" + itestPercentEncode(itestBase64Encode(json));
}

ITestReply itestPostCall(const std::string& json, const ITestCall& call)
{
    // Works on a copy, so the caller's call keeps its own method and body.
    ITestCall post = call;
    post.method = "POST";
    post.body = itestEncodeParameter(json);
    return itestRequest(post);
}

std::optional<std::map<std::string, std::string>> itestDecodeAnswer(const std::string& body)
{
    // The answer is a flat object of string values: {"k": "B64", "k2": "B64"}.
    std::map<std::string, std::string> out;
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i])))
            ++i;
    };
    // A string runs to the next quote mark; backslash escapes are not interpreted.
    auto readString = [&](std::string& into) -> bool {
        if (i >= body.size() || body[i] != '"')
            return false;
        size_t end = body.find('"', i + 1);
        if (end == std::string::npos)
            return false;
        into = body.substr(i + 1, end - i - 1);
        i = end + 1;
        return true;
    };
    skipBlanks();
    if (i >= body.size() || body[i] != '{')
        return std::nullopt;
    ++i;
    skipBlanks();
    // "{}" gives an empty map.
    if (i < body.size() && body[i] == '}')
        return out;
    for (;;) {
        std::string key, value;
        skipBlanks();
        if (!readString(key))
            return std::nullopt;
        skipBlanks();
        if (i >= body.size() || body[i] != ':')
            return std::nullopt;
        ++i;
        skipBlanks();
        if (!readString(value))
            return std::nullopt;
        // One value that is not valid Base64 rejects the whole answer.
        auto decoded = itestBase64Decode(value);
        if (!decoded)
            return std::nullopt;
        // A repeated key keeps its last value.
        out[key] = *decoded;
        skipBlanks();
        if (i < body.size() && body[i] == ',') {
            ++i;
            continue;
        }
        // Any text after the closing brace is not looked at.
        if (i < body.size() && body[i] == '}')
            return out;
        return std::nullopt;
    }
}

ITestCommandResult itestTlsHandshake(int port, bool ipv6, const std::string& priority)
{
    // The host goes last, after all the options pushed below.
    std::vector<std::string> argv = {"gnutls-cli", "--priority=" + priority, "-p",
                                     std::to_string(port)};
    std::string bundle = itestRootBundle();
    if (!bundle.empty())
        argv.push_back("--x509cafile=" + bundle);
    else
        argv.push_back("--insecure");
    // The name is checked against the certificate; the address is chosen here.
    argv.push_back("--sni-hostname=localhost");
    argv.push_back("--verify-hostname=localhost");
    argv.push_back(ipv6 ? "::1" : "127.0.0.1");
    // After 120 s the handshake process is killed.
    return itestRunCommand(argv, 120);
}
