// Tests of GpkiCardAdapter.so as the service uses it: private copies of the
// library file loaded with dlopen, called through callMethod and
// callJsonMapMethod, driving the test GPKI component (a real shared library
// found through a registration file in a temporary registry folder).

#include "common/json/Json.h"
#include "tests/testcomponent/TestComponentControl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Signature of the adapter's text entry point. It takes one JSON object as text and gives back the
// answer as text. The tests only compare that answer with strings and never free it.
typedef const char* (*CallMethodEntry)(const char* jsonText);
// Signature of the second entry point. It takes an already parsed map and the function name
// separately. The entry-refusal test shows the name is matched without regard to case and the
// map's entry count stays the same after the call.
typedef const char* (*CallJsonMapMethodEntry)(const JsonMap* map, const char* functionName);

// One loaded copy of the adapter file. module stays null when dlopen failed, and TearDown only
// releases and closes copies whose module is non-null. A test that closes a copy itself therefore
// sets module back to null.
struct AdapterCopy {
    std::string path;
    void* module = nullptr;
    CallMethodEntry callMethod = nullptr;
    CallJsonMapMethodEntry callJsonMapMethod = nullptr;
};

// The control functions of the test component (same load as the adapter's).
struct Component {
    // The registration file names this same library path, so dlopen hands back the library the
    // adapter also uses. The counters and answers read through the pointers below are therefore
    // the ones the adapter's calls change.
    void* module = nullptr;
    TestComponentResetFunction reset = nullptr;
    TestComponentCallCountFunction callCount = nullptr;
    TestComponentLastMethodFunction lastMethod = nullptr;
    TestComponentLastArgumentsFunction lastArguments = nullptr;
    TestComponentTextArgumentFunction textArgument = nullptr;
    TestComponentSetFailureFunction setFailure = nullptr;
    TestComponentSetTextAnswerFunction setTextAnswer = nullptr;
    TestComponentSetNumberAnswerFunction setNumberAnswer = nullptr;
    TestComponentSetEnumModeFunction setEnumMode = nullptr;
    TestComponentLiveObjectsFunction liveObjects = nullptr;
    TestComponentCreatedObjectsFunction createdObjects = nullptr;
};

// Looks the symbol up and stores it cast to the pointer type F. ASSERT_NE inside a void helper
// only returns from the helper. A missing symbol therefore marks the test failed, but SetUp still
// goes on to bind the remaining names.
template <typename F> void bind(void* module, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(module, name));
    ASSERT_NE(out, nullptr) << name;
}

// Reads memory the adapter has already freed. Under AddressSanitizer freed
// blocks stay in quarantine (never reused, contents untouched), so this
// shows what the adapter left in them.
#if defined(__SANITIZE_ADDRESS__)
#define KESTROVA_CAN_INSPECT_FREED 1
// Returns false at the first nonzero byte and true otherwise, including for zero bytes. The
// attribute turns AddressSanitizer checks off for this one function, so reading a freed block is
// not reported. volatile and noinline keep the reads from being folded away.
__attribute__((no_sanitize_address, noinline)) bool allZero(const void* address, size_t bytes) {
    const volatile unsigned char* p = static_cast<const volatile unsigned char*>(address);
    for (size_t i = 0; i < bytes; i++)
        if (p[i] != 0)
            return false;
    return true;
}
#endif

// Builds a flat object of string values in the order given: {{"a","1"},{"b","2"}} gives
// {"a":"1","b":"2"}, and an empty vector gives {}. Nothing is escaped, so a quote or backslash in
// a key or value goes into the text unchanged.
std::string jsonOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text = "{";
    for (size_t i = 0; i < pairs.size(); i++) {
        if (i > 0)
            text += ",";
        text += "\"" + pairs[i].first + "\":\"" + pairs[i].second + "\"";
    }
    return text + "}";
}

class AdapterTest : public ::testing::Test {
  protected:
    // Gives every test a private tree under /tmp. TMPDIR, KESTROVA_SYSCONF_DIR,
    // KESTROVA_COM_REGISTRY and HOME are pointed into it before any adapter copy is loaded. The
    // log settings and the component registry the adapter reads then come only from this tree.
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so afterwards pattern holds the name of
        // the folder it created.
        char pattern[] = "/tmp/kestrova-adapter-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        fs::create_directories(folder_ + "/com");
        fs::create_directories(folder_ + "/tmp");
        // The adapter's log: found through the user's temporary folder.
        std::ofstream(folder_ + "/tmp/ARDEQKestrova.ini")
            << "[ARDEQKestrova]\nLog File=" << folder_ << "/adapter.log\nLog Level=5\n";
        // The overwrite flag of 1 replaces whatever value the shell or an earlier test in the same
        // process left behind.
        setenv("TMPDIR", (folder_ + "/tmp").c_str(), 1);
        setenv("KESTROVA_SYSCONF_DIR", (folder_ + "/etc").c_str(), 1);
        setenv("KESTROVA_COM_REGISTRY", (folder_ + "/com").c_str(), 1);
        setenv("HOME", folder_.c_str(), 1);
        // The adapter finds the component through this file. The test that removes the file calls
        // this method again to show the adapter retries creating the component once registration
        // is back.
        registerComponent();

        // RTLD_NOW resolves every symbol at load time, so an unresolved symbol fails here instead
        // of during a test.
        component_.module = dlopen(KESTROVA_TEST_COMPONENT_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(component_.module, nullptr) << dlerror();
        bind(component_.module, "testComponentReset", component_.reset);
        bind(component_.module, "testComponentCallCount", component_.callCount);
        bind(component_.module, "testComponentLastMethod", component_.lastMethod);
        bind(component_.module, "testComponentLastArguments", component_.lastArguments);
        bind(component_.module, "testComponentTextArgument", component_.textArgument);
        bind(component_.module, "testComponentSetFailure", component_.setFailure);
        bind(component_.module, "testComponentSetTextAnswer", component_.setTextAnswer);
        bind(component_.module, "testComponentSetNumberAnswer", component_.setNumberAnswer);
        bind(component_.module, "testComponentSetEnumMode", component_.setEnumMode);
        bind(component_.module, "testComponentLiveObjects", component_.liveObjects);
        bind(component_.module, "testComponentCreatedObjects", component_.createdObjects);
        // Puts the component's recorded calls and configured answers back to their defaults.
        // baseObjects_ then holds the live object count at the start of the test, so later checks
        // count only objects this test's adapter copies created.
        component_.reset();
        baseObjects_ = component_.liveObjects();
    }

    // Each still-loaded copy first gets index -3, the same release call the host sends.
    // SystemFunctions shows that call drops the copy's component objects. The component handle is
    // closed after all the copies.
    void TearDown() override {
        // The host always sends the release call before it unloads a copy.
        for (AdapterCopy& copy : copies_) {
            if (copy.module != nullptr) {
                call(copy, jsonOf({{"FunctionName", "Kestrova_Release"},
                                   {"KestrovaFunctionIndex", "-3"}}));
                dlclose(copy.module);
            }
        }
        if (component_.module != nullptr)
            dlclose(component_.module);
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void registerComponent() {
        // One line holding the component library's path. registration() gives the file's fixed
        // braced name under com/.
        std::ofstream(registration()) << KESTROVA_TEST_COMPONENT_FILE << "\n";
    }
    std::string registration() const {
        return folder_ + "/com/{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component";
    }

    // A private copy of the adapter file, loaded as the service loads it.
    AdapterCopy& loadCopy(int session) {
        // Each session number gets its own folder under Tempfile. Distinct paths make dlopen load
        // each copy as a separate library with its own globals, and
        // CopiesKeepSeparateStateAndUnloadForGood relies on that.
        AdapterCopy copy;
        std::string dir = folder_ + "/Tempfile/Session_" + std::to_string(session);
        fs::create_directories(dir);
        copy.path = dir + "/GpkiCardAdapter.so";
        fs::copy_file(KESTROVA_ADAPTER_FILE, copy.path, fs::copy_options::overwrite_existing);
        copy.module = dlopen(copy.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // EXPECT rather than ASSERT: a failed load is recorded, yet the copy is still stored with
        // a null module, which TearDown skips.
        EXPECT_NE(copy.module, nullptr) << dlerror();
        if (copy.module != nullptr) {
            copy.callMethod = reinterpret_cast<CallMethodEntry>(dlsym(copy.module, "callMethod"));
            copy.callJsonMapMethod =
                reinterpret_cast<CallJsonMapMethodEntry>(dlsym(copy.module, "callJsonMapMethod"));
        }
        copies_.push_back(copy);
        return copies_.back();
    }

    // Loads session 0 on first use. Every call overload that takes no explicit copy goes to the
    // front copy, which is the first one loaded in the test.
    AdapterCopy& adapter() {
        if (copies_.empty())
            loadCopy(0);
        return copies_.front();
    }

    // A null answer is reported as a failure and replaced by "<null>". No expected answer equals
    // that text, so comparisons fail visibly, and no std::string is ever built from a null
    // pointer.
    std::string call(AdapterCopy& copy, const std::string& json) {
        const char* answer = copy.callMethod(json.c_str());
        EXPECT_NE(answer, nullptr);
        return answer != nullptr ? answer : "<null>";
    }
    std::string call(const std::string& json) { return call(adapter(), json); }
    std::string call(const std::vector<std::pair<std::string, std::string>>& pairs) {
        return call(jsonOf(pairs));
    }

    // Everything the adapter copies have logged so far (dated file names).
    std::string logText() const {
        // rfind at position 0 is a prefix test. Every file in the test folder starting with
        // "adapter" and ending in ".log" is taken.
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("adapter", 0) == 0 && entry.path().extension() == ".log")
                files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end()); // dated names sort by day
        // The files are joined in sorted order, so byte offsets into the result grow as the
        // adapter keeps writing.
        std::string all;
        for (const fs::path& path : files) {
            std::ifstream file(path);
            std::stringstream text;
            text << file.rdbuf();
            all += text.str();
        }
        return all;
    }
    // The log written since mark was taken.
    size_t logMark() const { return logText().size(); }
    // mark is a byte length of the joined log from logMark. With a mark of 120 and a log that has
    // since grown to 150 bytes, the last 30 bytes are returned. A log shorter than the mark is
    // returned whole instead of throwing from substr.
    std::string logSince(size_t mark) const {
        std::string all = logText();
        return mark <= all.size() ? all.substr(mark) : all;
    }

    std::string folder_;
    std::deque<AdapterCopy> copies_; // references stay valid as copies are added
    Component component_;
    // Live component objects counted right after reset in SetUp. Tests compare against it as +1 or
    // +2 per initialised copy.
    int baseObjects_ = 0;
};

// The text the adapter answers for index -1 and for the name kestrova_getversion. Tests compare it
// as a string.
const char* kVersion = "1,6,3,10080";

// ---------------------------------------------------------------------------
// The function table: every member, its keys in order and its answer kind
// ---------------------------------------------------------------------------

struct Member {
    const char* name;
    const char* keys; // "T:key,N:key" in reading order
    char answer;      // 't' text, 'n' number, 'l' list, '0' zero
};

// Position is meaningful: the first test sends each entry's position as KestrovaFunctionIndex and
// expects the matching method. Counting from 0, GPKI_EnumCerts is 1, GPKI_SignData 49,
// GPKI_PureSign 51 and GPKI_DetectCard 55, which is why those numbers appear below.
const Member kMembers[60] = {
    {"get_lastError", "", 'n'},
    {"GPKI_EnumCerts", "N:iFlags", 'l'},
    {"CAPICertGetSerialNumber", "T:strCert,N:iFlags", 't'},
    {"CAPICertGetIssuer", "T:strCert,N:iFlags", 't'},
    {"CAPICertGetSubject", "T:strCert,N:iFlags", 't'},
    {"GPKI_GetTailOfCitizenID", "T:strCert,N:iFlags", 't'},
    {"GPKI_GetCertType", "T:strCert,N:iFlags", 'n'},
    {"GPKI_GetOrganizationID", "T:strCert,N:iFlags", 't'},
    {"GPKI_GetCardHolderRank", "T:strCert,N:iFlags", 't'},
    {"GPKI_GetCertTypeOID", "T:strCert,N:iFlags", 't'},
    {"GPKI_GetEntityOID", "T:cert,N:iFlags", 't'},
    {"CAPICertGetPublicKey", "T:strCert,N:iFlags", 't'},
    {"CAPICertGetNotBefore", "T:strCert,N:iFlags", 't'},
    {"CAPICertGetNotAfter", "T:strCert,N:iFlags", 't'},
    {"CAPICertGetVersion", "T:strCert,N:iFlags", 't'},
    {"GPKI_EncryptByCert", "T:strCert,T:strData,N:iFlags", 't'},
    {"GPKI_Decrypt", "T:strCipher,N:iFlags,N:iKeyUsage", 't'},
    {"GPKI_Decrypt2File", "T:strCipher,T:strOutFilePath,N:iFlags,N:iKeyUsage", 'n'},
    {"GPKI_XMLSignTemplate", "T:bstrPIN,T:bstrXML,T:bstrSignId,N:iFlags", 't'},
    {"GPKI_SetReaderSlot", "N:iFlags,N:slot", 'n'},
    {"GPKI_EnumCertsToString", "N:iFlags", 't'},
    {"GPKI_Base64Encode", "T:srcData,T:codePage", 't'},
    {"GPKI_Base64Decode", "T:base64String,T:outCodePage", 't'},
    {"GPKI_DecryptEx", "T:sOptPIN,T:strCipher,N:iFlags,N:iKeyUsage", 't'},
    {"GPKI_SignDataInit", "T:sOptPIN,N:lFlags", 'n'},
    {"GPKI_SignDataFinal", "N:lFlags", 'n'},
    {"GPKI_XMLSignTemplateFile", "T:bstrPIN,T:bstrXMLFilePath,T:bstrSignId,N:iFlags", 't'},
    {"GPKI_XMLCalcTemplateDigest", "T:bstrXML,T:bstrSignId", 't'},
    {"GPKI_XMLCalcTemplateFileDigest", "T:bstrXMLFilePath,T:bstrSignId", 't'},
    {"GPKI_XMLSignTemplateDigest", "T:bstrPIN,T:bstrXML,T:bstrSignId,N:iFlags", 't'},
    {"GPKI_ReadFile", "T:strFilepath,N:flags", 't'},
    {"GPKI_XMLSignTemplateFileUpdate", "T:bstrXMLFilePath,T:bstrSignId,N:iFlags", 't'},
    {"GPKI_SignInit", "T:sOptPIN,N:lFlags", 'n'},
    {"GPKI_SignFinal", "N:lFlags", 'n'},
    {"GPKI_XMLSignTemplateDigestUpdate", "T:bstrXML,T:bstrSignId,N:iFlags", 't'},
    {"GPKI_SetPKCS11Driver", "T:bPath", 'n'},
    {"SetXMLReferenceDirs", "T:bstrMultiRefDir", '0'},
    {"GPKI_GetSerialNumber", "", 't'},
    {"GPKI_RSADecrypt", "T:strCipher,T:strPinCode,N:iFlags", 't'},
    {"GPKI_RSAEncryptByCert", "T:strCert,T:strData,N:iFlags", 't'},
    {"GPKI_XMLSignTemplateUpdate", "T:bstrXML,T:bstrSignId,N:iFlags", 't'},
    {"GPKI_XMLSignTemplateFile2File",
     "T:bstrPIN,T:bstrInXMLFilePath,T:bstrOutXMLFilePath,T:bstrSignId,N:iFlags", 'n'},
    {"GPKI_XMLSignTemplateDigest2File",
     "T:bstrPIN,T:bstrXML,T:bstrOutXMLFilePath,T:bstrSignId,N:iFlags", 'n'},
    {"GPKI_GetAttributeCert", "T:strReader,T:strPIN,N:iFlags", 't'},
    {"SetCodePage", "N:codePage", '0'},
    {"GPKI_GetSlotCount", "", 'n'},
    {"GPKI_VerifyPIN", "T:bPIN,N:iFlags", 'n'},
    {"GPKI_GetErrorPINCount", "", 'n'},
    {"GetVersion", "N:flag", 't'},
    {"GPKI_SignData", "T:sOptPIN,T:sData,T:signcodepage,N:iFlags,N:iHashFlag", 't'},
    {"GPKI_SignDataUpdate", "T:sData,T:signcodepage,N:iFlags,N:iHashFlag", 't'},
    {"GPKI_PureSign", "T:sOptPIN,T:sData,T:signcodepage,N:iFlags,N:iHashFlag", 't'},
    {"CryptCertGetSignatureAlgorithm", "T:strCert,N:iFlags", 't'},
    {"CryptSignatureGetAlgorithm", "T:strSignature,N:iFlags,N:index", 't'},
    {"GPKI_SignInitLogin", "T:sOptPIN,N:lFlags", 'n'},
    {"GPKI_DetectCard", "N:iFlags", 'n'},
    {"GPKI_GetCachedCert", "", 't'},
    {"GPKI_CertGetSubjectDirectoryAttrs", "T:strCert,T:strOID,N:iFlags", 't'},
    {"CryptCertGetExtension", "T:strCert,N:iFlags", 't'},
    {"SetDialogString", "N:dlgID,N:IDS,T:value", 'n'},
};

// The request pairs of a member with a distinct value per key, and the
// argument record the component must see for them.
void requestFor(const Member& m, std::vector<std::pair<std::string, std::string>>& pairs,
                std::string& expectedArguments) {
    // Appends one pair per "T:key" or "N:key" item after the caller's pairs, dropping the
    // two-character prefix. Text keys get "v" plus the place and number keys get 100 plus the
    // place. For "T:strCert,N:iFlags" this adds strCert=v0 and iFlags=101 and expects "v0|101". An
    // empty keys string adds nothing and expects "". Empty items between commas are skipped
    // without using up a place.
    std::stringstream keys(m.keys);
    std::string item;
    int place = 0;
    expectedArguments.clear();
    while (std::getline(keys, item, ',')) {
        if (item.empty())
            continue;
        std::string value =
            item[0] == 'T' ? "v" + std::to_string(place) : std::to_string(100 + place);
        pairs.push_back({item.substr(2), value});
        if (place > 0)
            expectedArguments += "|";
        expectedArguments += value;
        place++;
    }
}

// The answer each kind is expected to produce when the component runs without a configured failure
// or answer. A text member answers "answer:" followed by its own name, a number member 42, the
// list three certificates each ended by ';', and anything else "0".
std::string expectedAnswer(const Member& m) {
    switch (m.answer) {
    case 't':
        return std::string("answer:") + m.name;
    case 'n':
        return "42";
    case 'l':
        return "cert-a;cert-b;cert-c;";
    default:
        return "0";
    }
}

} // namespace

// AdapterJsonKeyCheck true makes the adapter refuse any request that lacks a key
// (MissingKeysAndAdapterJsonKeyCheck shows 61016). A correct answer here therefore also proves
// every key name in the table is one the adapter reads. The count check proves exactly one
// component call per request.
TEST_F(AdapterTest, EveryFunctionByIndexCallsItsMethodWithKeysInTableOrder) {
    for (int i = 0; i < 60; i++) {
        const Member& m = kMembers[i];
        std::vector<std::pair<std::string, std::string>> pairs = {
            {"FunctionName", m.name},
            {"KestrovaFunctionIndex", std::to_string(i)},
            {"AdapterJsonKeyCheck", "true"}};
        std::string expectedArguments;
        requestFor(m, pairs, expectedArguments);
        int before = component_.callCount();
        EXPECT_EQ(call(pairs), expectedAnswer(m)) << m.name;
        EXPECT_EQ(component_.callCount(), before + 1) << m.name;
        EXPECT_STREQ(component_.lastMethod(), m.name);
        EXPECT_EQ(component_.lastArguments(), expectedArguments) << m.name;
    }
    // The adapter logs this prefix whenever it falls back from the index to the name, so its
    // absence means all 60 indexes were accepted directly.
    EXPECT_EQ(logText().find("FunctionIndex mode: "), std::string::npos)
        << "every index matched its name";
}

// A name-only request for kestrova_getversion answers the version, the same as index -1.
// Kestrova_Unlock with index 77 answers "0" and does not reach a table member.
TEST_F(AdapterTest, EveryFunctionAndSystemFunctionByNameSearch) {
    // Without an index (index 0 names get_lastError) the sorted table is searched.
    for (const Member& m : kMembers) {
        std::vector<std::pair<std::string, std::string>> pairs = {{"FunctionName", m.name}};
        std::string expectedArguments;
        requestFor(m, pairs, expectedArguments);
        EXPECT_EQ(call(pairs), expectedAnswer(m)) << m.name;
        EXPECT_STREQ(component_.lastMethod(), m.name);
        EXPECT_EQ(component_.lastArguments(), expectedArguments) << m.name;
    }
    EXPECT_EQ(call({{"FunctionName", "kestrova_getversion"}}), kVersion);
    EXPECT_EQ(call({{"FunctionName", "Kestrova_Unlock"}, {"KestrovaFunctionIndex", "77"}}), "0");
}

TEST_F(AdapterTest, LookupByIndexAndByName) {
    struct Case {
        const char* index; // null: no index key
        std::string name;
        const char* expectedMethod; // null: the component is not called
        std::string answer;
        std::vector<const char*> logLines;
    };
    // 13 characters of "GPKI_SignData" plus 190 of 'x'. Even with 12, a valid index naming another
    // member, it answers 61005 without a component call.
    const std::string longName = "GPKI_SignData" + std::string(190, 'x');
    // A lowercase name with the matching index 49 passes silently. A missing index is treated as
    // 0, which names get_lastError, so a mismatch is logged and the name search finds
    // GPKI_SignData. 60 is one past the last member and -4 lies below the system indexes. 49 with
    // GPKI_PureSign logs a mismatch, and the name wins. "true" reads as number 1, which is
    // GPKI_EnumCerts, so nothing is logged.
    const Case cases[] = {
        {"49", "gpki_signdata", "GPKI_SignData", "answer:GPKI_SignData", {}},
        {nullptr,
         "GPKI_SignData",
         "GPKI_SignData",
         "answer:GPKI_SignData",
         {"KestrovaFunctionIndex is not match with adapter", "FunctionName from web: GPKI_SignData",
          "FunctionName in adapter: get_lastError", "FunctionIndex mode: Fail",
          "Function search name mode: GPKI_SignData"}},
        {"60",
         "GPKI_SignData",
         "GPKI_SignData",
         "answer:GPKI_SignData",
         {"FunctionIndex: Out of range", "FunctionIndex mode: Fail"}},
        {"-4",
         "GPKI_SignData",
         "GPKI_SignData",
         "answer:GPKI_SignData",
         {"FunctionIndex: Out of range"}},
        {"49",
         "GPKI_PureSign",
         "GPKI_PureSign",
         "answer:GPKI_PureSign",
         {"FunctionName in adapter: GPKI_SignData"}},
        {"true", "GPKI_EnumCerts", "GPKI_EnumCerts", "cert-a;cert-b;cert-c;", {}},
        {"0", "NoSuchFunction", nullptr, "61005", {"Function name does not match: NoSuchFunction"}},
        {"12", longName, nullptr, "61005", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> pairs = {{"FunctionName", c.name}};
        if (c.index != nullptr)
            pairs.push_back({"KestrovaFunctionIndex", c.index});
        // Resetting per case makes the zero-call check refer to this case alone. The mark taken
        // next limits the log search to this case's lines.
        component_.reset();
        size_t mark = logMark();
        EXPECT_EQ(call(pairs), c.answer) << c.name;
        if (c.expectedMethod != nullptr) {
            EXPECT_STREQ(component_.lastMethod(), c.expectedMethod) << c.name;
        } else {
            EXPECT_EQ(component_.callCount(), 0) << c.name;
        }
        std::string log = logSince(mark);
        for (const char* line : c.logLines)
            EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line;
        // Cases that expect no log lines but do reach the component must have been accepted by
        // their index, so no fallback line may appear.
        if (c.logLines.empty() && c.expectedMethod != nullptr) {
            EXPECT_EQ(log.find("FunctionIndex mode: Fail"), std::string::npos) << c.name;
        }
    }
}

// Index -1 answers the version and -2 answers "0", whatever FunctionName says. The component is
// never called, yet the live count rises by one: the first call initialised the copy's component
// object. The third case repeats -1 after -2 and still gets the version.
TEST_F(AdapterTest, SystemFunctions) {
    struct Case {
        const char* index;
        const char* answer;
    };
    const Case cases[] = {{"-1", kVersion}, {"-2", "0"}, {"-1", kVersion}};
    for (const Case& c : cases)
        EXPECT_EQ(call({{"FunctionName", "anything"},
                        {"KestrovaFunctionIndex", c.index},
                        {"url", "https://example.invalid/"}}),
                  c.answer);
    EXPECT_EQ(component_.callCount(), 0);
    EXPECT_EQ(component_.liveObjects(), baseObjects_ + 1);

    // Index -3 answers an empty text, logs KestrovaRelease and brings the live count back to the
    // base. Later member calls on the same copy answer 61005 without reaching the component.
    size_t mark = logMark();
    EXPECT_EQ(call({{"FunctionName", "anything"}, {"KestrovaFunctionIndex", "-3"}}), "");
    EXPECT_NE(logSince(mark).find("KestrovaRelease"), std::string::npos);
    // The component goes with the tables: nothing is left behind the unload.
    EXPECT_EQ(component_.liveObjects(), baseObjects_);
    // After the release the copy only waits to be unloaded.
    EXPECT_EQ(call({{"FunctionName", "GPKI_SignData"}, {"KestrovaFunctionIndex", "49"}}), "61005");
    EXPECT_EQ(component_.callCount(), 0);
}

// Malformed texts and a null pointer answer "". A well-formed object without FunctionName answers
// 61005. createdObjects staying 0 proves none of these refusals initialised the component.
TEST_F(AdapterTest, EntryRefusalsNeverReachTheComponent) {
    AdapterCopy& copy = adapter();
    // Texts the tokenizer refuses: empty, a lone object, an unclosed object.
    for (const char* text : {"", "{}", "{\"FunctionName\":\"GPKI_SignData\"", "[1"})
        EXPECT_STREQ(copy.callMethod(text), "") << text;
    EXPECT_STREQ(copy.callMethod(nullptr), "");
    EXPECT_STREQ(copy.callMethod("{\"sData\":\"x\"}"), "61005") << "no FunctionName";
    EXPECT_EQ(component_.createdObjects(), 0) << "nothing initialised the adapter";

    EXPECT_STREQ(copy.callJsonMapMethod(nullptr, "GPKI_SignData"), "");
    // Built by the test binary's own JSON code with two entries. It is handed directly to the
    // second entry point.
    JsonMap* map = parseJsonMap("{\"KestrovaFunctionIndex\":\"49\",\"sData\":\"d\"}");
    ASSERT_NE(map, nullptr);
    EXPECT_STREQ(copy.callJsonMapMethod(map, nullptr), "");
    EXPECT_EQ(component_.createdObjects(), 0);

    // The caller's map (built by our own copy of the JSON code) is read as is.
    EXPECT_STREQ(copy.callJsonMapMethod(map, "gpki_signdata"), "answer:GPKI_SignData");
    // GPKI_SignData reads sOptPIN, sData, signcodepage, iFlags and iHashFlag in that order. Only
    // sData is present, so missing texts arrive as <null> and missing numbers as 0.
    EXPECT_EQ(std::string(component_.lastArguments()), "<null>|d|<null>|0|0");
    EXPECT_EQ(map->count, 2) << "the map is only read";
    freeJsonMap(map);
}

// Without the registration file, both a system index and a member name answer 61905 and log
// "Component init error!". After registering again, the next call succeeds, and a created count of
// 1 shows the failed attempts made no object.
TEST_F(AdapterTest, ComponentThatCannotBeCreatedAnswers61905UntilItCan) {
    fs::remove(registration());
    size_t mark = logMark();
    EXPECT_EQ(call({{"FunctionName", "x"}, {"KestrovaFunctionIndex", "-1"}}), "61905");
    EXPECT_EQ(call({{"FunctionName", "GPKI_SignData"}}), "61905");
    EXPECT_NE(logSince(mark).find("Component init error!"), std::string::npos);
    registerComponent();
    EXPECT_EQ(call({{"FunctionName", "x"}, {"KestrovaFunctionIndex", "-1"}}), kVersion);
    EXPECT_EQ(component_.createdObjects(), 1);
}

// "TRUE" switches the key check on regardless of case. A missing sData answers 61016 before the
// component is reached, and the log names only the missing key.
TEST_F(AdapterTest, MissingKeysAndAdapterJsonKeyCheck) {
    size_t mark = logMark();
    EXPECT_EQ(call({{"FunctionName", "GPKI_SignData"},
                    {"sOptPIN", "1234"},
                    {"signcodepage", "65001"},
                    {"iFlags", "1"},
                    {"iHashFlag", "2"},
                    {"AdapterJsonKeyCheck", "TRUE"}}),
              "61016");
    EXPECT_EQ(component_.callCount(), 0) << "refused before the component";
    std::string log = logSince(mark);
    EXPECT_NE(log.find("Json map key not found: sData"), std::string::npos);
    EXPECT_EQ(log.find("Json map key not found: sOptPIN"), std::string::npos);

    // Without the check the call goes ahead with an empty text.
    EXPECT_EQ(call({{"FunctionName", "GPKI_SignData"},
                    {"sOptPIN", "1234"},
                    {"signcodepage", "65001"},
                    {"iFlags", "1"},
                    {"iHashFlag", "2"},
                    {"AdapterJsonKeyCheck", "yes"}}),
              "answer:GPKI_SignData");
    // "yes" does not switch the check on, so the absent sData reaches the component as <null>
    // between the present values.
    EXPECT_EQ(std::string(component_.lastArguments()), "1234|<null>|65001|1|2");

    // The next handler starts with a clean slate; flag companions never count.
    EXPECT_EQ(call({{"FunctionName", "GPKI_SignData"},
                    {"sOptPIN", "1234"},
                    {"sData", "a*b"},
                    {"sData_KestrovaFlag", "true"},
                    {"signcodepage", "65001"},
                    {"iFlags", "1"},
                    {"iHashFlag", "2"},
                    {"AdapterJsonKeyCheck", "true"}}),
              "answer:GPKI_SignData");
    // The sData_KestrovaFlag companion is not itself required. With it set, the '*' in "a*b"
    // reaches the component as a backslash.
    EXPECT_EQ(std::string(component_.lastArguments()), "1234|a\\b|65001|1|2");

    // GetVersion reads "flag" unchecked; functions without keys are never refused.
    EXPECT_EQ(call({{"FunctionName", "GetVersion"}, {"AdapterJsonKeyCheck", "true"}}),
              "answer:GetVersion");
    // GetVersion's only key, flag, is absent and unchecked, so it is passed as 0.
    EXPECT_EQ(std::string(component_.lastArguments()), "0");
    EXPECT_EQ(call({{"FunctionName", "GPKI_GetSlotCount"}, {"AdapterJsonKeyCheck", "true"}}), "42");
}

// Index 55 is GPKI_DetectCard, whose only key is iFlags, so lastArguments holds just the converted
// number. true in any case gives 1 and False gives 0. Leading digits are kept, as in "12abc"
// giving 12, and a leading space is allowed. Non-numeric text and an absent key both give 0.
TEST_F(AdapterTest, NumberParameters) {
    struct Case {
        const char* value; // null: key absent
        const char* passed;
    };
    const Case cases[] = {{"true", "1"}, {"TRUE", "1"}, {"False", "0"}, {"12abc", "12"},
                          {"abc", "0"},  {"-5", "-5"},  {" 7", "7"},    {nullptr, "0"}};
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> pairs = {
            {"FunctionName", "GPKI_DetectCard"}, {"KestrovaFunctionIndex", "55"}};
        if (c.value != nullptr)
            pairs.push_back({"iFlags", c.value});
        EXPECT_EQ(call(pairs), "42");
        EXPECT_STREQ(component_.lastArguments(), c.passed) << (c.value ? c.value : "absent");
    }
    // The lowest 32-bit int is written as -2147483647 - 1 because the literal 2147483648 does not
    // fit an int. It comes back as signed text.
    component_.setNumberAnswer(-2147483647 - 1);
    EXPECT_EQ(call({{"FunctionName", "GPKI_GetErrorPINCount"}}), "-2147483648");
}

TEST_F(AdapterTest, TextAnswersAndUnicode) {
    // UTF-8 in, UTF-16 to the component, UTF-8 back.
    const std::string data = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E";
    // GPKI_SignDataUpdate reads sData, signcodepage, iFlags and iHashFlag. The recorded sData
    // equals the input, showing the text made the round trip unchanged; the three missing keys
    // appear as <null>, 0 and 0.
    EXPECT_EQ(call({{"FunctionName", "GPKI_SignDataUpdate"}, {"sData", data}}),
              "answer:GPKI_SignDataUpdate");
    EXPECT_EQ(std::string(component_.lastArguments()), data + "|<null>|0|0");
    component_.setTextAnswer(data.c_str());
    EXPECT_EQ(call({{"FunctionName", "GPKI_GetCachedCert"}}), data);
    // An empty text answer and a null text answer from the component both come back as an empty
    // string.
    component_.setTextAnswer("");
    EXPECT_EQ(call({{"FunctionName", "GPKI_GetCachedCert"}}), "");
    component_.setTextAnswer(nullptr);
    EXPECT_EQ(call({{"FunctionName", "GPKI_GetCachedCert"}}), "");
}

// Each configured failure code turns into 61011. The log names the caught exception and the method
// where it happened, and it contains no "Finish component func: " line for that call.
TEST_F(AdapterTest, FailingComponentAnswers61011) {
    const HRESULT failures[] = {E_FAIL, DISP_E_EXCEPTION, E_OUTOFMEMORY};
    for (HRESULT failure : failures) {
        component_.setFailure(failure);
        size_t mark = logMark();
        EXPECT_EQ(call({{"FunctionName", "GPKI_SignData"},
                        {"KestrovaFunctionIndex", "49"},
                        {"sOptPIN", "135790"},
                        {"sData", "secret data to sign"}}),
                  "61011");
        std::string log = logSince(mark);
        EXPECT_NE(log.find("Catch component exception"), std::string::npos);
        EXPECT_NE(log.find("[Safe Line] Safe in ComponentAPI_GPKI_SignData at "),
                  std::string::npos);
        EXPECT_NE(log.find(" lines in AdapterProject"), std::string::npos);
        EXPECT_EQ(log.find("Finish component func: "), std::string::npos);
    }
    // Every answer kind ends the same way.
    EXPECT_EQ(call({{"FunctionName", "SetCodePage"}, {"codePage", "950"}}), "61011");
    EXPECT_EQ(call({{"FunctionName", "GPKI_EnumCerts"}}), "61011");
    EXPECT_EQ(call({{"FunctionName", "GPKI_VerifyPIN"}, {"bPIN", "0000"}}), "61011");
    component_.setFailure(S_OK);
    EXPECT_EQ(call({{"FunctionName", "GPKI_VerifyPIN"}, {"bPIN", "0000"}}), "42");
}

// Under AddressSanitizer, freed blocks are not reused, so their contents stay readable. The three
// text arguments of GPKI_SignData (sOptPIN, sData, signcodepage) must read as all zero after the
// call, on both the failing path and the succeeding one.
TEST_F(AdapterTest, TextParametersAreWipedOnEveryPath) {
#ifndef KESTROVA_CAN_INSPECT_FREED
    GTEST_SKIP() << "freed memory can only be inspected under AddressSanitizer";
#else
    // The UTF-16 copies the component saw are zero once the call is over,
    // whether the component failed or not.
    for (HRESULT failure : {E_FAIL, S_OK}) {
        component_.setFailure(failure);
        std::string answer = call({{"FunctionName", "GPKI_SignData"},
                                   {"KestrovaFunctionIndex", "49"},
                                   {"sOptPIN", "135790"},
                                   {"sData", "secret data to sign"},
                                   {"signcodepage", "65001"}});
        EXPECT_EQ(answer, failure == S_OK ? "answer:GPKI_SignData" : "61011");
        for (int i = 0; i < 3; i++) {
            const void* address = nullptr;
            size_t bytes = 0;
            // textArgument gives back the address and byte size of the i-th text argument the
            // component received. A nonzero size proves the argument was actually passed.
            ASSERT_TRUE(component_.textArgument(i, &address, &bytes));
            EXPECT_GT(bytes, 0u);
            EXPECT_TRUE(allZero(address, bytes)) << "text parameter " << i;
        }
    }
#endif
}

// Each mode makes the component answer GPKI_EnumCerts with a different value shape. The adapter
// must turn it into the expected text without printing anything to stdout, and it logs one
// "Error!! " line per element only for the string-array mode.
TEST_F(AdapterTest, EnumCertsListConversion) {
    struct Case {
        int mode;
        const char* answer;
        const char* logged; // each element of a list of another kind: one log line
    };
    const Case cases[] = {
        {kEnumThreeStrings, "cert-a;cert-b;cert-c;", ""},
        {kEnumMixed, "x;5;-7;;;", ""},
        {kEnumBoolTrue, "1", ""},
        {kEnumBoolFalse, "0", ""},
        {kEnumEmptyArray, "", ""},
        {kEnumLowerBound, "p;q;", ""},
        {kEnumScalar, "", ""},
        {kEnumStringArray, "",
         "Error!! value->vt & ~VT_ARRAY = 8\nError!! value->vt & ~VT_ARRAY = 8\n"},
    };
    for (const Case& c : cases) {
        component_.setEnumMode(c.mode);
        size_t mark = logMark();
        testing::internal::CaptureStdout();
        std::string answer = call({{"FunctionName", "GPKI_EnumCerts"}, {"iFlags", "3"}});
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, c.answer) << "mode " << c.mode;
        EXPECT_EQ(printed, "") << "mode " << c.mode; // a library never prints
        std::string logged;
        std::string lines = logSince(mark);
        // Collects each line starting with "Error!! " up to and including its newline, so two such
        // lines give exactly the two-line expected text.
        for (size_t at = lines.find("Error!! "); at != std::string::npos;
             at = lines.find("Error!! ", at + 1))
            logged += lines.substr(at, lines.find('\n', at) + 1 - at);
        EXPECT_EQ(logged, c.logged) << "mode " << c.mode;
        EXPECT_STREQ(component_.lastArguments(), "3");
    }
}

TEST_F(AdapterTest, CopiesKeepSeparateStateAndUnloadForGood) {
    AdapterCopy& first = loadCopy(0);
    AdapterCopy& second = loadCopy(1);
    ASSERT_NE(first.module, second.module);
    ASSERT_NE(reinterpret_cast<void*>(first.callMethod),
              reinterpret_cast<void*>(second.callMethod));

    // This answer is read only after the second copy has answered. That shows each copy keeps its
    // own answer text rather than sharing one buffer.
    const char* firstAnswer =
        first.callMethod(jsonOf({{"FunctionName", "x"}, {"KestrovaFunctionIndex", "-1"}}).c_str());
    const char* secondAnswer =
        second.callMethod(jsonOf({{"FunctionName", "GPKI_GetSlotCount"}}).c_str());
    EXPECT_STREQ(secondAnswer, "42");
    EXPECT_STREQ(firstAnswer, kVersion) << "the other copy's call left this answer alone";
    // Each initialised copy holds one component object, so two copies raise the base count by two.
    EXPECT_EQ(component_.liveObjects(), baseObjects_ + 2) << "one component per copy";

    // Releasing the first copy leaves the second one working.
    EXPECT_EQ(call(first, jsonOf({{"FunctionName", "x"}, {"KestrovaFunctionIndex", "-3"}})), "");
    EXPECT_EQ(call(first, jsonOf({{"FunctionName", "GPKI_GetSlotCount"}})), "61005");
    EXPECT_EQ(call(second, jsonOf({{"FunctionName", "GPKI_GetSlotCount"}})), "42");

    // Only the two entry points are visible: nothing of the copy's own JSON,
    // log or COM code can bind to the host's.
    for (const char* hidden :
         {"parseJsonMap", "getValue", "setLog", "logNormal", "BinarySearchKestrovaJsonMap", "SysAllocString",
          "CoCreateInstance", "DllGetClassObject", "secureWipe"})
        EXPECT_EQ(dlsym(second.module, hidden), nullptr) << hidden;

    std::string firstPath = first.path;
    // module is set to null so that TearDown does not release or close this copy a second time.
    ASSERT_EQ(dlclose(first.module), 0);
    first.module = nullptr;
    // RTLD_NOLOAD returns a handle only if the library is still resident, so null proves the close
    // unloaded it.
    EXPECT_EQ(dlopen(firstPath.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the copy is really unloaded";

    EXPECT_EQ(call(second, jsonOf({{"FunctionName", "GPKI_GetSlotCount"}})), "42");
    EXPECT_EQ(call(second, jsonOf({{"FunctionName", "x"}, {"KestrovaFunctionIndex", "-3"}})), "");
    std::string secondPath = second.path;
    ASSERT_EQ(dlclose(second.module), 0);
    second.module = nullptr;
    EXPECT_EQ(dlopen(secondPath.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    // Both copies were released before closing, so no component object remains.
    EXPECT_EQ(component_.liveObjects(), baseObjects_);

    // A fresh load of the same file starts uninitialised again.
    AdapterCopy& again = loadCopy(2);
    // A fresh load at a new session path initialises a new component and answers like any first
    // copy.
    EXPECT_EQ(call(again, jsonOf({{"FunctionName", "GPKI_GetSlotCount"}})), "42");
}
