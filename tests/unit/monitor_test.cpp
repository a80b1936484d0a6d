// Unit tests of the monitor's texts (language detection, the four languages,
// installed components in code page 950, About text) and its settings file.

#include "KestrovaMonitor/Settings.h"
#include "KestrovaMonitor/Texts.h"
#include "tests/helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using kestrova_test::TempFolder;

namespace {

void writeBytes(const std::string& path, const std::string& bytes) {
    // Creates the parent folders first, then writes the bytes as given in binary mode, with no
    // newline translation.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file byte for byte, so the CR LF line ends in the settings cases are
    // compared exactly.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). For example, "版本：" is 9 bytes
// but 3 characters.
size_t characterCount(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            count++;
    return count;
}

} // namespace

// Known Chinese regions map to traditional or simplified Chinese, and a Windows-style simplified
// name is accepted too. Any other name, including an empty one, gives English with the "default"
// label.
TEST(MonitorLanguage, LocaleNamesGiveTheLanguageAndItsLogLine) {
    struct Case {
        const char* name;
        int language;
        const char* label;
        const char* value;
    } cases[] = {
        {"zh_tw.utf-8", kLanguageTradChinese, "Language: ", "Language_TradChinese"},
        {"zh_hk.big5-hkscs", kLanguageTradChinese, "Language: ", "Language_TradChinese"},
        {"zh_cn.utf-8", kLanguageSimpChinese, "Language: ", "Language_SimpChinese"},
        {"zh_sg.gbk", kLanguageSimpChinese, "Language: ", "Language_SimpChinese"},
        {"chinese (simplified)_china.936", kLanguageSimpChinese, "Language: ",
         "Language_SimpChinese"},
        {"ja_jp.utf-8", kLanguageJapanese, "Language: ", "Language_Japan"},
        {"en_us.utf-8", kLanguageEnglish, "Language: ", "Language_English"},
        {"de_de.utf-8", kLanguageEnglish, "Language (default): ", "Language_English"},
        {"c.utf-8", kLanguageEnglish, "Language (default): ", "Language_English"},
        {"", kLanguageEnglish, "Language (default): ", "Language_English"},
    };
    for (const Case& c : cases) {
        // Starting both outputs at null lets STREQ catch an output that was never set.
        const char* label = nullptr;
        const char* value = nullptr;
        EXPECT_EQ(languageOfLocaleName(c.name, &label, &value), c.language) << c.name;
        EXPECT_STREQ(label, c.label) << c.name;
        EXPECT_STREQ(value, c.value) << c.name;
    }
}

TEST(MonitorLanguage, DetectionFollowsTheMessageCategoryPrecedence) {
    // LC_ALL beats LC_MESSAGES beats LANG, and a locale that is not generated
    // on the machine still counts.
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        int language;
    } cases[] = {
        {"ja_JP.UTF-8", "zh_CN.UTF-8", "de_DE.UTF-8", kLanguageJapanese},
        {nullptr, "zh_CN.UTF-8", "ja_JP.UTF-8", kLanguageSimpChinese},
        {nullptr, nullptr, "zh_HK.UTF-8", kLanguageTradChinese},
        {"", "", "de_DE.UTF-8", kLanguageEnglish},
    };
    for (const Case& c : cases) {
        // A null value unsets the variable for this case. In the last case, empty LC_ALL and
        // LC_MESSAGES fall through to LANG, and its German locale gives English.
        kestrova_test::ScopedEnv all("LC_ALL", c.all);
        kestrova_test::ScopedEnv messages("LC_MESSAGES", c.messages);
        kestrova_test::ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(detectLanguage(), c.language) << (c.lang ? c.lang : "");
    }
}

TEST(MonitorTexts, EachLanguageHasItsOwnTexts) {
    struct Case {
        int language;
        MonitorText slot;
        const char* text;
    } cases[] = {
        {kLanguageEnglish, kTextStart, "Start"},
        {kLanguageTradChinese, kTextStart, "啟動"},
        {kLanguageJapanese, kTextStart, "起動する"},
        {kLanguageSimpChinese, kTextStart, "启动"},
        {kLanguageEnglish, kTextSystemHint, "System hint"},
        {kLanguageSimpChinese, kTextQuit, "退出"},
        {kLanguageJapanese, kTextAbout, "バージョン情報"},
        {kLanguageTradChinese, kTextAlreadyRestarted, "已重新啟動"},
        {kLanguageJapanese, kTextSwitchTo, "に切り替え"},
        {kLanguageSimpChinese, kTextVersion, "版本："},
        {kLanguageEnglish, kTextScreenshotSaved, "Output ==FileName== to desktop success"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(monitorTextIn(c.language, c.slot), c.text) << c.language << " " << c.slot;
    // Every text slot must be non-empty for each of the four codes in the inner loop.
    for (int slot = 0; slot < kTextCount; slot++)
        for (int language : {1, 2, 4, 8})
            EXPECT_STRNE(monitorTextIn(language, static_cast<MonitorText>(slot)), "");
}

TEST(MonitorTexts, AnUnknownCodeLeavesTheTextsAsTheyAre) {
    // 3 is not one of the codes, so the Japanese texts built first stay in place. monitorText
    // reads whatever table was built last.
    buildTexts(kLanguageJapanese);
    buildTexts(3);
    EXPECT_STREQ(monitorText(kTextStop), "停止する");
    // Rebuilt as English, so later tests see the default texts.
    buildTexts(kLanguageEnglish);
    EXPECT_STREQ(monitorText(kTextStop), "Stop");
}

TEST(MonitorComponents, DescriptionsInCodePage950AreReadInNameOrderAtAnyDepth) {
    TempFolder folder;
    // "憑證元件" and "讀卡機" in Big5 (code page 950), with CR LF line ends.
    writeBytes(folder.path() + "/B_Reader/DisplayName.txt", "\xc5\xaa\xa5\x64\xbe\xf7\r\n");
    writeBytes(folder.path() + "/B_Reader/Version.txt", "2.0.1\r\n");
    writeBytes(folder.path() + "/A_Cert/sub/DisplayName.txt",
               "\xbe\xcc\xc3\xd2\xa4\xb8\xa5\xf3");
    writeBytes(folder.path() + "/A_Cert/sub/Version.txt", "1.3");
    // A folder with no DisplayName.txt gives no line.
    writeBytes(folder.path() + "/C_Other/Readme.txt", "not a component");

    std::string lines = collectInstalledComponents(folder.path().c_str(), "Version:");
    // Ordered by folder name, not by the order written. Each line is the name, a space, the label
    // and version, then a trailing space before the newline.
    EXPECT_EQ(lines, "憑證元件 Version:1.3 \n讀卡機 Version:2.0.1 \n");
}

TEST(MonitorComponents, NoComponentGivesNoLinesAndLongListsAreCut) {
    TempFolder empty;
    EXPECT_EQ(collectInstalledComponents(empty.path().c_str(), "Version:"), "");
    // A missing folder gives no lines, just like an empty one.
    EXPECT_EQ(collectInstalledComponents((empty.path() + "/missing").c_str(), "Version:"), "");

    TempFolder many;
    // Each line here is 43 + 1 + 3 + 7 + 1 + 1 = 56 characters, so 40 lines come to 2240. The
    // result is cut to 511 characters.
    for (int i = 0; i < 40; i++) {
        std::string base = many.path() + "/Component" + std::to_string(100 + i);
        writeBytes(base + "/DisplayName.txt", "A component with a rather long display name");
        writeBytes(base + "/Version.txt", "1.0.0.0");
    }
    std::string lines = collectInstalledComponents(many.path().c_str(), "版本：");
    EXPECT_EQ(characterCount(lines), 511u);
}

TEST(MonitorComponents, BytesThatAreNotCodePage950DoNotStopTheConversion) {
    // A byte that is not valid becomes U+FFFD (EF BF BD in UTF-8), and the bytes after it are
    // still converted. A final byte left without its second byte also becomes U+FFFD.
    EXPECT_EQ(convertFromCodePage950("ab\xff" "cd"), "ab\xEF\xBF\xBD" "cd");
    EXPECT_EQ(convertFromCodePage950("x\xa4"), "x\xEF\xBF\xBD");
}

TEST(MonitorAbout, TemplatesAreFilledForEachLanguageAndMode) {
    struct Case {
        int language;
        bool debugMode;
        const char* components;
        const char* text;
    } cases[] = {
        {kLanguageEnglish, false, "", "Publisher: Ostrel Works Inc. \n"},
        {kLanguageEnglish, true, "",
         "ARDEQKestrova program version: 1.0.22.0804 \n"
         "ARDEQKestrova monitor version: 1.0.20.0309 \n"
         "Publisher: Ostrel Works Inc. \n"},
        {kLanguageEnglish, false, "Reader Version:2.0 \nCard Version:1.1 \n",
         "Reader Version:2.0 \nCard Version:1.1 \nPublisher: Ostrel Works Inc. \n"},
        {kLanguageTradChinese, false, "", "發行者：Ostrel Works Inc. \n"},
        {kLanguageJapanese, true, "",
         "ARDEQKestrova メインプログラムのバージョン：1.0.22.0804 \n"
         "ARDEQKestrova モニターのバージョン：1.0.20.0309 \n"
         "発行元：Ostrel Works Inc. \n"},
        {kLanguageSimpChinese, false, "", "发行者：Ostrel Works Inc. \n"},
    };
    // The publisher line always comes last. Debug mode adds the two version lines before it, and
    // the component lines come first.
    for (const Case& c : cases)
        EXPECT_EQ(buildAboutText(c.language, c.debugMode, c.components), c.text)
            << c.language << " " << c.debugMode;
}

TEST(MonitorAbout, TheTextIsCutTo511Characters) {
    std::string components;
    // Each line is 2 + 1 + 11 + 1 + 1 = 16 characters, so 60 lines are 960 characters. The result
    // is cut to 511 and keeps the beginning, so it still starts with the components.
    for (int i = 0; i < 60; i++)
        components += "元件 Version:1.0 \n";
    std::string text = buildAboutText(kLanguageEnglish, true, components);
    EXPECT_EQ(characterCount(text), 511u);
    EXPECT_EQ(text.rfind("元件", 0), 0u);
}

TEST(MonitorSettings, FileCases) {
    struct Case {
        const char* name;
        const char* before; // null: no file
        MonitorSettings expected;
        const char* after;
    } cases[] = {
        {"no file", nullptr, {false, false, true},
         "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n"},
        {"empty file", "", {false, false, true},
         "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n"},
        {"only silentmode", "silentmode=true", {false, true, true},
         "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n"},
        {"first key missing keeps the later ones", "silentmode=true\nautocheckupdate=false\n",
         {false, true, false}, "isScreenShot=false\nsilentmode=true\nautocheckupdate=false\n"},
        {"complete, CR LF", "isScreenShot=true\r\nsilentmode=true\r\nautocheckupdate=false\r\n",
         {true, true, false}, "isScreenShot=true\r\nsilentmode=true\r\nautocheckupdate=false\r\n"},
        {"false wins over true", "isScreenShot=true isScreenShot=false\nsilentmode=false\n"
                                 "autocheckupdate=true\n",
         {false, false, true},
         "isScreenShot=true isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n"},
        {"a value that is neither", "isScreenShot=yes\nsilentmode=true\nautocheckupdate=true\n",
         {false, true, true}, "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n"},
    };
    // After reading, the file always holds all three keys. A file that already held three valid
    // values stays byte for byte, as with CR LF or a duplicated key. A missing or invalid value is
    // written back as its default.
    for (const Case& c : cases) {
        TempFolder folder;
        std::string path = folder.path() + "/ARDEQKestrovaConfig";
        // A null text means no file is created before the read.
        if (c.before)
            writeBytes(path, c.before);
        MonitorSettings settings;
        readSettingsFile(path.c_str(), settings);
        EXPECT_EQ(settings.isScreenShot, c.expected.isScreenShot) << c.name;
        EXPECT_EQ(settings.silentmode, c.expected.silentmode) << c.name;
        EXPECT_EQ(settings.autocheckupdate, c.expected.autocheckupdate) << c.name;
        EXPECT_EQ(readBytes(path), c.after) << c.name;
    }
}

TEST(MonitorSettings, AnUnwritableFolderLeavesTheValues) {
    MonitorSettings settings;
    settings.silentmode = true;
    // With an unwritable folder, the read keeps the caller's value and the write reports false.
    readSettingsFile("/nonexistent-folder/ARDEQKestrovaConfig", settings);
    EXPECT_TRUE(settings.silentmode);
    EXPECT_FALSE(writeSettingsFile("/nonexistent-folder/ARDEQKestrovaConfig", settings));
}
