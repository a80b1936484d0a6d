// The component object around the token: files inside the allowed folders
// only, dialog texts, the version and the COM class object.

#include "tests/unit/component_fixture.h"

#include "component/FileAccess.h"
#include "component/Token.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

using namespace component_test;

namespace {

// Prepares one target for each rule checked below: a note inside the exchange folder, a file
// beside it, a link to that file, a link to the root and an empty subfolder.
TEST_F(ComponentTest, ReadsOnlyFilesInsideTheAllowedFolders) {
    const std::string& exchange = world().exchange;
    kestrova_test::writeFile(exchange + "/note.txt", "note 中文");
    kestrova_test::writeFile(world().root.path() + "/outside.txt", "outside");
    symlink((world().root.path() + "/outside.txt").c_str(), (exchange + "/link.txt").c_str());
    symlink(world().root.path().c_str(), (exchange + "/linkdir").c_str());
    mkdir((exchange + "/sub").c_str(), 0700);

    struct Case {
        std::string path;
        LONG flags;
        bool allowed;
        std::string expected;
        long error;
    };
    // Flag 1 expects an encoded form of the same bytes. A relative name resolves inside the
    // exchange folder, and a .. that stays inside passes. Links, escapes and a missing file all
    // give kTokenPathRefused, while a folder, an empty name or an unknown flag give
    // kTokenBadArgument.
    const Case cases[] = {
        {exchange + "/note.txt", 0, true, "note 中文", 0},
        {exchange + "/note.txt", 1, true, "bm90ZSDkuK3mloc=", 0},
        {"note.txt", 0, true, "note 中文", 0},
        {exchange + "/sub/../note.txt", 0, true, "note 中文", 0},
        {"/etc/passwd", 0, false, "", kTokenPathRefused},
        {exchange + "/../outside.txt", 0, false, "", kTokenPathRefused},
        {"../outside.txt", 0, false, "", kTokenPathRefused},
        {exchange + "/link.txt", 0, false, "", kTokenPathRefused},
        {exchange + "/linkdir/outside.txt", 0, false, "", kTokenPathRefused},
        {exchange + "/missing.txt", 0, false, "", kTokenPathRefused},
        {exchange + "/sub", 0, false, "", kTokenBadArgument},
        {"", 0, false, "", kTokenBadArgument},
        {exchange + "/note.txt", 5, false, "", kTokenBadArgument},
    };
    for (const Case& c : cases) {
        BSTR out = nullptr;
        HRESULT hr = component->GPKI_ReadFile(bstr(c.path).get(), c.flags, &out);
        EXPECT_EQ(c.allowed, SUCCEEDED(hr)) << c.path;
        // take frees out whether the call succeeded or not; a refused call must leave it empty.
        std::string text = take(out);
        if (c.allowed) {
            EXPECT_EQ(c.expected, text) << c.path;
        } else {
            EXPECT_EQ(c.error, lastError()) << c.path;
            EXPECT_EQ("", text);
        }
    }

    // Reference folders of XML signatures obey the same rule.
    struct Dirs {
        std::string list;
        long error;
    };
    // Lists are split at ';' and the spaces around a name are dropped. One refused entry refuses
    // the whole list, an empty list passes, and a regular file where a folder belongs is a bad
    // argument.
    const Dirs dirs[] = {
        {exchange, 0},
        {exchange + "/sub ; " + exchange, 0},
        {"sub", 0},
        {"", 0},
        {world().root.path(), kTokenPathRefused},
        {exchange + ";/etc", kTokenPathRefused},
        {exchange + "/linkdir", kTokenPathRefused},
        {exchange + "/note.txt", kTokenBadArgument},
    };
    for (const Dirs& d : dirs) {
        HRESULT hr = component->SetXMLReferenceDirs(bstr(d.list).get());
        EXPECT_EQ(d.error == 0, SUCCEEDED(hr)) << d.list;
        // A successful call must also reset lastError to 0.
        EXPECT_EQ(d.error, lastError()) << d.list;
    }

    // The user's configuration names other folders; the default one then
    // stops being allowed.
    std::string other = world().root.folder("allowed-elsewhere");
    kestrova_test::writeFile(other + "/x.txt", "x");
    std::string conf = world().home + "/.config/ARDEQKestrova/component.conf";
    // The file goes where XDG_CONFIG_HOME points. The object already existed and had read files
    // earlier in this test, so it is expected to pick up the change on its next call.
    kestrova_test::writeFile(world().root.sub("home/.config/ARDEQKestrova/component.conf"),
                             "# test\nfolder = " + other + "\n");
    BSTR out = nullptr;
    EXPECT_EQ(S_OK, component->GPKI_ReadFile(bstr(other + "/x.txt").get(), 0, &out));
    EXPECT_EQ("x", take(out));
    EXPECT_TRUE(FAILED(component->GPKI_ReadFile(bstr(exchange + "/note.txt").get(), 0, &out)));
    EXPECT_EQ(kTokenPathRefused, lastError());
    // No expectation above aborts the test, so this always runs and later tests again see only the
    // default folder.
    unlink(conf.c_str());
}

TEST_F(ComponentTest, DialogStringsAndVersion) {
    BSTR out = nullptr;
    LONG number = -1;
    // The result comes back through number. A 5000-character text is larger than the component
    // accepts.
    EXPECT_EQ(S_OK, component->SetDialogString(1, 2, bstr("Enter PIN").get(), &number));
    EXPECT_EQ(0, lastError());
    EXPECT_TRUE(
        FAILED(component->SetDialogString(1, 3, bstr(std::string(5000, 'a')).get(), &number)));
    EXPECT_EQ(kTokenTooLarge, lastError());
    ASSERT_EQ(S_OK, component->GetVersion(0, &out));
    // regex_match needs the whole version to be three dotted numbers.
    EXPECT_TRUE(std::regex_match(take(out), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST_F(ComponentTest, ClassObjectAnswersOnlyItsClass) {
    // RTLD_NOLOAD returns a handle only because the CoCreateInstance in SetUp already loaded the
    // library. The dlclose at the end drops this extra reference.
    void* library = dlopen(KESTROVA_COMPONENT_FILE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, library);
    auto get = reinterpret_cast<DllGetClassObjectFunction>(dlsym(library, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllCanUnloadNow"));
    ASSERT_NE(nullptr, get);
    ASSERT_NE(nullptr, canUnload);
    // Seeded with a non-null value so the check below proves that a refused class clears the
    // output.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, get(IID_IUnknown, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(S_FALSE, canUnload()); // this test's object is alive
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK,
              get(CLSID_GpkiComponent, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    IUnknown* outer = component;
    // A non-null outer object asks for aggregation, which the factory must refuse.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IUnknown, &out));
    ISupportErrorInfo* errors = nullptr;
    ASSERT_EQ(S_OK,
              component->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errors)));
    EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(IID_IGpkiComponent));
    errors->Release();
    factory->Release();
    // Nothing but the two entry points is exported.
    EXPECT_EQ(nullptr, dlsym(library, "tokenLogin"));
    EXPECT_EQ(nullptr, dlsym(library, "SysAllocString"));
    dlclose(library);
}

// Writing (the methods that write files call this): only inside the allowed
// folders, never through a link at the name, and never half a file.
TEST(ComponentFileAccess, WritesOnlyInsideTheAllowedFolders) {
    // Uses its own folder and HOME through ScopedEnv, restored when the test ends. It calls
    // fileAccessWrite directly, without COM.
    TempFolder root("kestrova-component-files");
    std::string home = root.folder("home");
    std::string exchange = root.folder("home/ARDEQKestrova");
    std::string outside = root.folder("outside");
    kestrova_test::ScopedEnv homeEnv("HOME", home);
    kestrova_test::ScopedEnv config("XDG_CONFIG_HOME", home + "/.config");
    kestrova_test::writeFile(outside + "/target.txt", "untouched");
    symlink((outside + "/target.txt").c_str(), (exchange + "/link.txt").c_str());
    symlink(outside.c_str(), (exchange + "/linkdir").c_str());

    struct Case {
        std::string path;
        long result;
    };
    // Order matters: the third case rewrites new.txt, and the final check expects the content of
    // that later write.
    const Case cases[] = {
        {exchange + "/new.txt", kTokenOk},
        {"relative.txt", kTokenOk},
        {exchange + "/new.txt", kTokenOk}, // replaced
        {exchange + "/link.txt", kTokenPathRefused},
        {exchange + "/linkdir/x.txt", kTokenPathRefused},
        {exchange + "/../escape.txt", kTokenPathRefused},
        {outside + "/x.txt", kTokenPathRefused},
        {exchange + "/missing/x.txt", kTokenPathRefused},
        {exchange + "/", kTokenBadArgument},
        {exchange + "/..", kTokenBadArgument},
        {"", kTokenBadArgument},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, fileAccessWrite(c.path, "written " + c.path)) << c.path;
    }
    EXPECT_EQ("written " + exchange + "/new.txt", kestrova_test::readFile(exchange + "/new.txt"));
    EXPECT_EQ("written relative.txt", kestrova_test::readFile(exchange + "/relative.txt"));
    EXPECT_EQ("untouched", kestrova_test::readFile(outside + "/target.txt"));
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/home/escape.txt"));
    struct stat st {};
    ASSERT_EQ(0, stat((exchange + "/new.txt").c_str(), &st));
    // The written file is readable and writable by its owner only.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(exchange)) {
        (void)entry;
        ++files;
    }
    // big.bin is written after this count, so it is not among the four.
    EXPECT_EQ(4u, files); // new.txt, relative.txt, link.txt, linkdir

    // Reading is capped.
    kestrova_test::writeFile(exchange + "/big.bin", std::string(5000, 'x'));
    std::string bytes;
    // The limit is inclusive: the 5000-byte file fails at 4096 and passes at exactly 5000.
    EXPECT_EQ(kTokenTooLarge, fileAccessRead(exchange + "/big.bin", 4096, bytes));
    EXPECT_EQ(kTokenOk, fileAccessRead(exchange + "/big.bin", 5000, bytes));
    EXPECT_EQ(5000u, bytes.size());
}

} // namespace
