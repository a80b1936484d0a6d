// Trust of the service's roots in the system's anchors and in the browsers'
// NSS databases.
//
// Both roots carry one subject. A store that holds a certificate of that
// subject which is neither of ours keeps a root of an older build: every
// certificate of the subject is then removed and ours added, so users do not
// collect stale roots. A root already present is left alone.

#include "worker/RootTrust.h"

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What certutil prints for one database stays far below this.
constexpr size_t kToolOutputMax = 4u * 1024u * 1024u;
// profiles.ini is a few lines; anything larger is not one.
constexpr size_t kProfilesIniMax = 1024u * 1024u;
// A nickname is deleted at most this often while emptying a subject.
constexpr int kDeleteRounds = 16;
constexpr const char* kSystemCertificateFolder = "/usr/local/share/ca-certificates";

struct Root {
    const char* pem;
    const char* logName;  // "ECC" or "RSA"
    const char* nickname; // in NSS databases
    const char* fileName; // in the system's anchor folder
    std::string der;
    std::string subject;  // raw DER of the subject name
    bool everywhere = true;
};

enum class RootState { Present, Added, Failed };

struct NssStore {
    std::string kind;
    std::string folder;
};

struct CrtFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree>;

// --- certificates ----------------------------------------------------------

// DER and raw subject of one PEM or DER certificate. False when it does not
// parse; outError gets the GnuTLS code.
bool parseCertificate(const std::string& data, bool pem, std::string* outDer,
                      std::string* outSubject, int* outError = nullptr) {
    gnutls_x509_crt_t raw = nullptr;
    int result = gnutls_x509_crt_init(&raw);
    if (result < 0) {
        if (outError)
            *outError = result;
        return false;
    }
    Crt crt(raw);
    gnutls_datum_t in = {reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                         static_cast<unsigned>(data.size())};
    result = gnutls_x509_crt_import(crt.get(), &in, pem ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER);
    gnutls_datum_t der = {nullptr, 0};
    if (result >= 0)
        result = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der);
    if (result < 0) {
        if (outError)
            *outError = result;
        return false;
    }
    outDer->assign(reinterpret_cast<char*>(der.data), der.size);
    gnutls_free(der.data);
    gnutls_datum_t subject = {nullptr, 0};
    if (gnutls_x509_crt_get_raw_dn(crt.get(), &subject) < 0) {
        if (outError)
            *outError = GNUTLS_E_PARSING_ERROR;
        return false;
    }
    outSubject->assign(reinterpret_cast<char*>(subject.data), subject.size);
    gnutls_free(subject.data);
    return true;
}

// Every "CERTIFICATE" block of a PEM text, as DER with its subject.
std::vector<std::pair<std::string, std::string>> certificatesIn(const std::string& text) {
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    std::vector<std::pair<std::string, std::string>> found;
    size_t at = 0;
    while ((at = text.find(begin, at)) != std::string::npos) {
        size_t stop = text.find(end, at);
        if (stop == std::string::npos)
            break;
        stop += end.size();
        std::string der;
        std::string subject;
        if (parseCertificate(text.substr(at, stop - at), true, &der, &subject))
            found.emplace_back(std::move(der), std::move(subject));
        at = stop;
    }
    return found;
}

std::string pemOf(const Root& root) {
    // The compiled text begins with a line feed; files and certutil take it
    // without one.
    const char* pem = root.pem;
    while (*pem == '\n')
        pem++;
    return pem;
}

// --- NSS databases through certutil -----------------------------------------

int certutil(const std::vector<std::string>& arguments, std::string* outOutput = nullptr,
             const std::string* input = nullptr) {
    std::vector<std::string> command{"certutil"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    int code = platformRunCollect(command, input, outOutput, kToolOutputMax);
    // Not installed (or not startable): the error code of a missing file.
    return code < 0 ? ENOENT : code;
}

struct Nickname {
    std::string name;
    std::string trust; // "SSL,S/MIME,JAR/XPI" flags, e.g. "C,,"
};

// The listing is a header, then one line per certificate: the nickname,
// blanks, and the trust flags as the last word.
std::vector<Nickname> parseListing(const std::string& listing) {
    std::vector<Nickname> names;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        size_t cut = line.find_last_of(' ');
        if (cut == std::string::npos)
            continue;
        std::string trust = line.substr(cut + 1);
        if (std::count(trust.begin(), trust.end(), ',') != 2)
            continue; // the header lines
        std::string name = line.substr(0, cut);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (!name.empty() && name != "Certificate Nickname")
            names.push_back({name, trust});
    }
    return names;
}

bool hasDatabase(const std::string& folder) {
    std::error_code error;
    return fs::exists(folder + "/cert9.db", error);
}

void logStore(const char* kind, const std::string& folder) {
    std::string text = std::string(kind) + " " + folder;
    logNormal("Root CA store: ", text.c_str());
}

void logRootState(const Root& root, RootState state, bool replaced) {
    std::string label = std::string("Import root CA ") + root.logName + ": ";
    if (state == RootState::Present)
        logNormal(label.c_str(), "Already trusted");
    else if (state == RootState::Added)
        logNormal(label.c_str(), replaced ? "Replaced an older root" : "Added");
}

RootStoreState storeState(const std::vector<RootState>& states, bool replaced) {
    bool added = false;
    for (RootState state : states) {
        if (state == RootState::Failed)
            return RootStoreState::Failed;
        if (state == RootState::Added)
            added = true;
    }
    if (replaced)
        return RootStoreState::Replaced;
    return added ? RootStoreState::Added : RootStoreState::AlreadyTrusted;
}

RootStoreState trustInNss(const NssStore& store, std::vector<Root>& roots) {
    logStore(store.kind.c_str(), store.folder);
    const std::string database = "sql:" + store.folder;
    std::vector<RootState> states(roots.size(), RootState::Failed);
    auto failAll = [&](const char* label, long code) {
        logErrorNumber(label, code);
        for (Root& root : roots)
            root.everywhere = false;
        return RootStoreState::Failed;
    };

    if (!hasDatabase(store.folder)) {
        std::error_code error;
        fs::create_directories(store.folder, error);
        if (error)
            return failAll("The CA system store did not open: ", error.value());
        chmod(store.folder.c_str(), 0700);
        int code = certutil({"-N", "-d", database, "--empty-password"});
        if (code != 0)
            return failAll("The CA system store did not open: ", code);
    }

    std::string listing;
    int code = certutil({"-L", "-d", database}, &listing);
    if (code != 0)
        return failAll("The CA system store did not open: ", code);

    // The nicknames under which the subject of our roots is stored, and the
    // certificates of that subject.
    const std::string& subject = roots.front().subject;
    std::vector<Nickname> ours;
    std::set<std::string> present;
    for (const Nickname& nickname : parseListing(listing)) {
        std::string pem;
        if (certutil({"-L", "-d", database, "-n", nickname.name, "-a"}, &pem) != 0)
            continue;
        bool mine = false;
        for (auto& [der, certificateSubject] : certificatesIn(pem)) {
            if (certificateSubject != subject)
                continue;
            mine = true;
            present.insert(der);
        }
        if (mine)
            ours.push_back(nickname);
    }

    bool stale = false;
    for (const std::string& der : present) {
        bool current = false;
        for (const Root& root : roots)
            current = current || der == root.der;
        stale = stale || !current;
    }
    if (stale) {
        for (const Nickname& nickname : ours)
            for (int round = 0; round < kDeleteRounds; round++)
                if (certutil({"-D", "-d", database, "-n", nickname.name}) != 0)
                    break;
        present.clear();
        ours.clear();
    }

    // A root present without trust for servers is given it.
    bool trustSet = false;
    for (const Nickname& nickname : ours) {
        std::string ssl = nickname.trust.substr(0, nickname.trust.find(','));
        if (ssl.find('C') == std::string::npos) {
            if (certutil({"-M", "-d", database, "-n", nickname.name, "-t", "C,,"}) == 0)
                trustSet = true;
        }
    }

    for (size_t i = 0; i < roots.size(); i++) {
        Root& root = roots[i];
        if (present.count(root.der) != 0) {
            states[i] = trustSet ? RootState::Added : RootState::Present;
        } else {
            std::string pem = pemOf(root);
            code = certutil({"-A", "-d", database, "-n", root.nickname, "-t", "C,,"}, nullptr, &pem);
            if (code == 0) {
                states[i] = RootState::Added;
            } else {
                logErrorNumber("Import root CA failed: ", code);
                root.everywhere = false;
            }
        }
        logRootState(root, states[i], stale);
    }
    return storeState(states, stale);
}

// --- the system's trust anchors -------------------------------------------------

std::string readSmallFile(const std::string& path, size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > maxBytes)
            return std::string();
    }
    return text;
}

// Written beside and renamed into place, so that a reader never sees half a
// certificate.
bool writeFileAtomically(const std::string& path, const std::string& text, int* outError) {
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            *outError = errno != 0 ? errno : EIO;
            return false;
        }
    }
    chmod(temporary.c_str(), 0644);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *outError = errno;
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

RootStoreState trustInSystem(const std::string& prefix, std::vector<Root>& roots,
                             std::string* outFolder) {
    const std::string folder = prefix + kSystemCertificateFolder;
    *outFolder = folder;
    logStore("System", folder);
    std::vector<RootState> states(roots.size(), RootState::Failed);

    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        logErrorNumber("The CA system store did not open: ", error.value());
        for (Root& root : roots)
            root.everywhere = false;
        return RootStoreState::Failed;
    }

    // Certificates of our subject under other names, or changed, are older
    // roots.
    bool replaced = false;
    const std::string& subject = roots.front().subject;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path& path = entry->path();
        if (path.extension() != ".crt")
            continue;
        std::string der;
        std::string certificateSubject;
        std::string data = readSmallFile(path.string(), 1024 * 1024);
        if (data.empty() || !parseCertificate(data, data.find("-----BEGIN") != std::string::npos,
                                              &der, &certificateSubject))
            continue;
        if (certificateSubject != subject)
            continue;
        bool current = false;
        for (const Root& root : roots)
            current = current || (der == root.der && path.filename() == root.fileName);
        if (!current) {
            std::error_code removeError;
            fs::remove(path, removeError);
            replaced = true;
        }
    }

    bool changed = replaced;
    for (size_t i = 0; i < roots.size(); i++) {
        Root& root = roots[i];
        std::string path = folder + "/" + root.fileName;
        std::string der;
        std::string certificateSubject;
        std::string data = readSmallFile(path, 1024 * 1024);
        if (!data.empty() && parseCertificate(data, true, &der, &certificateSubject) &&
            der == root.der) {
            states[i] = RootState::Present;
            continue;
        }
        int writeError = 0;
        if (writeFileAtomically(path, pemOf(root), &writeError)) {
            states[i] = RootState::Added;
            changed = true;
        } else {
            logErrorNumber("Import root CA failed: ", writeError);
            root.everywhere = false;
        }
    }

    if (changed) {
        std::vector<std::string> command{"update-ca-certificates"};
        if (!prefix.empty()) {
            // A trust folder of its own (tests, demo runs): the anchors, the
            // bundle and the hooks all below the prefix.
            std::string etc = prefix + "/etc/ssl/certs";
            std::string conf = prefix + "/etc/ca-certificates.conf";
            fs::create_directories(etc, error);
            if (!fs::exists(conf, error))
                std::ofstream(conf).flush();
            command.insert(command.end(),
                           {"--localcertsdir", folder, "--etccertsdir", etc, "--certsconf", conf,
                            "--hooksdir", prefix + "/etc/ca-certificates/update.d"});
        }
        std::string output;
        int code = platformRunCollect(command, nullptr, &output, kToolOutputMax);
        if (code != 0) {
            logErrorNumber("Import root CA failed: ", code < 0 ? ENOENT : code);
            for (size_t i = 0; i < roots.size(); i++) {
                states[i] = RootState::Failed;
                roots[i].everywhere = false;
            }
        }
    }
    for (size_t i = 0; i < roots.size(); i++)
        logRootState(roots[i], states[i], replaced);
    return storeState(states, replaced);
}

// --- where the browsers keep their databases ---------------------------------------

// Profile folders named by a profiles.ini ("Path=" of each section, relative
// to the ini's folder unless "IsRelative=0").
std::vector<std::string> firefoxProfiles(const std::string& base) {
    std::vector<std::string> profiles;
    std::string ini = readSmallFile(base + "/profiles.ini", kProfilesIniMax);
    std::istringstream lines(ini);
    std::string line;
    std::string path;
    bool relative = true;
    bool inProfile = false;
    auto flush = [&]() {
        if (inProfile && !path.empty())
            profiles.push_back(relative ? base + "/" + path : path);
        path.clear();
        relative = true;
    };
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            flush();
            inProfile = line.rfind("[Profile", 0) == 0;
        } else if (line.rfind("Path=", 0) == 0) {
            path = line.substr(5);
        } else if (line.rfind("IsRelative=", 0) == 0) {
            relative = line.substr(11) != "0";
        }
    }
    flush();
    return profiles;
}

bool isFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

std::vector<NssStore> nssStores() {
    std::string home = platformHomeFolder();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    std::vector<NssStore> stores;
    std::set<std::string> seen;
    auto add = [&](const std::string& kind, const std::string& folder) {
        std::error_code error;
        fs::path canonical = fs::weakly_canonical(folder, error);
        std::string key = error ? folder : canonical.string();
        if (seen.insert(key).second)
            stores.push_back({kind, folder});
    };

    // Chromium and Chrome read this one; it is made when missing, so a
    // browser started later finds the roots already there.
    add("Chromium", home + "/.pki/nssdb");
    if (isFolder(home + "/snap/chromium/current"))
        add("Chromium (snap)", home + "/snap/chromium/current/.pki/nssdb");

    struct FirefoxPlace {
        const char* kind;
        const char* folder;
    };
    const FirefoxPlace places[] = {
        {"Firefox", "/.mozilla/firefox"},
        {"Firefox", "/.config/mozilla/firefox"},
        {"Firefox (snap)", "/snap/firefox/common/.mozilla/firefox"},
        {"Firefox (flatpak)", "/.var/app/org.mozilla.firefox/.mozilla/firefox"},
    };
    for (const FirefoxPlace& place : places)
        for (const std::string& profile : firefoxProfiles(home + place.folder))
            if (isFolder(profile)) // a listed profile that is gone is not made again
                add(place.kind, profile);
    return stores;
}

} // namespace

const char* rootStoreStateText(RootStoreState state) {
    switch (state) {
    case RootStoreState::AlreadyTrusted:
        return "already trusted";
    case RootStoreState::Added:
        return "added";
    case RootStoreState::Replaced:
        return "replaced an older root";
    case RootStoreState::Failed:
        break;
    }
    return "failed";
}

bool importRootCACert(std::vector<RootStoreOutcome>* outOutcomes) {
    std::vector<Root> roots = {
        {kWorkerRootEC, "ECC", "ARDEQKestrova Local Root EC", "ARDEQKestrovaRootEC.crt", {}, {}},
        {kWorkerRootRSA, "RSA", "ARDEQKestrova Local Root RSA", "ARDEQKestrovaRootRSA.crt", {}, {}},
    };
    for (Root& root : roots) {
        int error = 0;
        if (!parseCertificate(root.pem, true, &root.der, &root.subject, &error)) {
            logErrorNumber("Parse root CA failed: ", error);
            logError("Import root CA failed ", root.logName);
            return false;
        }
    }

    std::vector<RootStoreOutcome> outcomes;
    if (platformIsAdministrator()) {
        std::string folder;
        RootStoreState state = trustInSystem(platformSystemTrustPrefix(), roots, &folder);
        outcomes.push_back({"System", folder, state});
    }
    for (const NssStore& store : nssStores()) {
        RootStoreState state = trustInNss(store, roots);
        outcomes.push_back({store.kind, store.folder, state});
    }

    bool all = true;
    for (const Root& root : roots) {
        if (!root.everywhere) {
            logError("Import root CA failed ", root.logName);
            all = false;
        }
    }
    if (outOutcomes != nullptr)
        *outOutcomes = std::move(outcomes);
    return all;
}
