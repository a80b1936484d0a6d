// The monitor's texts: language detection, the text table, the installed
// components and the About text.

#include "KestrovaMonitor/Texts.h"

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Columns: English, Traditional Chinese, Japanese, Simplified Chinese. The
// texts are kept exactly as the translators delivered them.
constexpr const char* kTextTable[kTextCount][4] = {
    {"Start", "啟動", "起動する", "启动"},
    {"Stop", "停止", "停止する", "停止"},
    {"Restart", "重新啟動", "再起動する", "重新启动"},
    {"Language", "語言", "語言", "語言"},
    {"TradChinese", "繁體中文", "繁体字中国語", "繁体中文"},
    {"English", "英文", "英語", "英文"},
    {"Japanese", "日文", "日本語", "日文"},
    {"SimpChinese", "簡體中文", "簡体字中国語", "简体中文"},
    {"Log", "紀錄", "ログ", "纪录"},
    {"Start logging", "開啟記錄功能", "ログ機能を起動する", "开启记录功能"},
    {"Stop logging", "關閉記錄功能", "ログ機能を停止する", "关闭记录功能"},
    {"System hint", "系統提示", "システムメッセージ", "系统提示"},
    {"About", "關於", "バージョン情報", "关于"},
    {"Quit", "離開", "中止", "退出"},
    {"turned on", "已啟動", "起動している", "已启动"},
    {"turned off", "已關閉", "停止している", "已关闭"},
    {"already restarted", "已重新啟動", "再起動している", "已重新启动"},
    {"Turn on debug mode", "開啟除錯模式", "デバッグモードを起動する", "开启除错模式"},
    {"Turn off debug mode", "關閉除錯模式", "デバッグモードを停止する", "关闭除错模式"},
    {"Switch to", "切換至", "に切り替え", "切换至"},
    {"Output ==FileName== to desktop success", "已成功輸出 ==FileName== 至桌面",
     "デスクトップに ==FileName== を出力完了", "已成功輸出 ==FileName== 至桌面"},
    {"Screenshots", "螢幕截圖", "スクリーンショット", "萤幕截图"},
    {"Version:", "版本：", "バージョン：", "版本："},
};

// The About templates: the installed components first, then (long form) the
// program versions, then the publisher. Each line ends with a blank.
constexpr const char* kShortTemplate[4] = {
    "=InstallerVersion=Publisher: =Publisher= \n",
    "=InstallerVersion=發行者：=Publisher= \n",
    "=InstallerVersion=発行元：=Publisher= \n",
    "=InstallerVersion=发行者：=Publisher= \n",
};
constexpr const char* kLongTemplate[4] = {
    "=InstallerVersion==KestrovaName= program version: =ServerVersion= \n"
    "=KestrovaName= monitor version: =MonitorVersion= \n"
    "Publisher: =Publisher= \n",
    "=InstallerVersion==KestrovaName= 主程式版本：=ServerVersion= \n"
    "=KestrovaName= 監控程式版本：=MonitorVersion= \n"
    "發行者：=Publisher= \n",
    "=InstallerVersion==KestrovaName= メインプログラムのバージョン：=ServerVersion= \n"
    "=KestrovaName= モニターのバージョン：=MonitorVersion= \n"
    "発行元：=Publisher= \n",
    "=InstallerVersion==KestrovaName= 主程序版本：=ServerVersion= \n"
    "=KestrovaName= 监控程序版本：=MonitorVersion= \n"
    "发行者：=Publisher= \n",
};

// 511 is one below the 512-character buffer room, so every text cut to it still fits with its
// terminator.
constexpr size_t kMaxCharacters = kMonitorTextCharacters - 1;
// A description file is a line or two; anything larger is not one.
constexpr size_t kMaxDescriptionBytes = 64 * 1024;
// The copy folder holds a handful of component folders; a tree far larger
// than that (or a link loop) is not walked to its end.
constexpr size_t kMaxListedEntries = 20000;
// Depth counts from 0 for entries directly inside the folder. An entry at depth 16 or deeper is
// still listed but never entered.
constexpr int kMaxDepth = 16;

// Maps the language bit codes to table columns: 1 gives 1, 4 gives 2 and 8 gives 3. English (2)
// and any other code, combinations such as 3 included, give column 0.
int columnOf(int language) {
    switch (language) {
    case kLanguageTradChinese:
        return 1;
    case kLanguageJapanese:
        return 2;
    case kLanguageSimpChinese:
        return 3;
    default:
        return 0;
    }
}

struct TextGlobals {
    // Read by every thread that shows a text; a code, so no torn strings.
    std::atomic<int> language{kLanguageEnglish};
};
TextGlobals gTexts;

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Strips only trailing line feeds, carriage returns and blanks, so "Tool 2\r\n" becomes "Tool 2".
// Leading and inner blanks stay.
void trimLineEnds(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
}

// A file that cannot be read yields an empty text, not a failure. Trimming comes before
// conversion; the trimmed bytes lie below 0x40, so none of them can be the second byte of a
// double-byte code page 950 character.
std::string readDescription(const std::string& path) {
    char* raw = readTextFile(path.c_str(), kMaxDescriptionBytes);
    std::string text = raw ? raw : "";
    free(raw);
    trimLineEnds(text);
    return convertFromCodePage950(text);
}

// When replaceAll returns null, the text stays as it was. Either way it is cut to 511 characters,
// so each replacement step of the About text keeps that bound.
void replaceEvery(std::string& text, const char* from, const std::string& to) {
    char* replaced = replaceAll(text.c_str(), from, to.c_str());
    if (replaced) {
        text = replaced;
        free(replaced);
    }
    cutToCharacters(text, kMaxCharacters);
}

} // namespace

// Counts characters by their first bytes and skips UTF-8 continuation bytes (10xxxxxx), so the cut
// falls on the first byte of character maxCharacters + 1. For "日本" (E6 97 A5 E6 9C AC) with a
// limit of 1, the second character starts at byte 3, and the text keeps its first 3 bytes. A limit
// of 0 empties any text; a shorter text is unchanged.
void cutToCharacters(std::string& text, size_t maxCharacters) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (characters == maxCharacters) {
            text.resize(i);
            return;
        }
        characters++;
    }
}

// If iconv cannot open a CP950 converter, the input comes back unconverted. The input is copied
// into a vector because iconv advances a non-const char pointer through it.
std::string convertFromCodePage950(const std::string& text) {
    std::string out;
    iconv_t converter = iconv_open("UTF-8", "CP950");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return text;
    std::vector<char> input(text.begin(), text.end());
    char* in = input.data();
    size_t inLeft = input.size();
    char buffer[1024];
    // Output goes out in 1024-byte pieces. E2BIG only means the buffer filled, so the converted
    // part is appended and the loop goes on with a fresh buffer.
    while (inLeft > 0) {
        char* outPointer = buffer;
        size_t outLeft = sizeof buffer;
        size_t result = iconv(converter, &in, &inLeft, &outPointer, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
        if (result == static_cast<size_t>(-1) && errno != E2BIG) {
            // EILSEQ or a lead byte cut off at the end: show the gap, go on.
            out += "\xEF\xBF\xBD";
            // Each failure adds one U+FFFD, skips one input byte and resets the converter's state,
            // so conversion resumes at the next byte.
            in++;
            inLeft--;
            iconv(converter, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(converter);
    return out;
}

// Chinese is tested first: "zh_tw.utf-8" gives Traditional, while "zh_cn.utf-8" or "zh_hans" gives
// Simplified. The prefix tests use rfind at 0, so "en_us" is English but "fr_ca" falls to the
// default. A null name is treated as empty and also gets English with the "(default)" label.
int languageOfLocaleName(const char* loweredName, const char** outLabel, const char** outValue) {
    std::string name = loweredName ? loweredName : "";
    const char* label = "Language: ";
    const char* value;
    int language;
    if (name.rfind("zh", 0) == 0 || contains(name, "chinese")) {
        if (contains(name, "zh_cn") || contains(name, "zh_sg") || contains(name, "hans") ||
            contains(name, "simplified")) {
            value = "Language_SimpChinese";
            language = kLanguageSimpChinese;
        } else {
            value = "Language_TradChinese";
            language = kLanguageTradChinese;
        }
    } else if (name.rfind("en", 0) == 0 || contains(name, "english")) {
        value = "Language_English";
        language = kLanguageEnglish;
    } else if (name.rfind("ja", 0) == 0) {
        value = "Language_Japan";
        language = kLanguageJapanese;
    } else {
        label = "Language (default): ";
        value = "Language_English";
        language = kLanguageEnglish;
    }
    if (outLabel)
        *outLabel = label;
    if (outValue)
        *outValue = value;
    return language;
}

int detectLanguage() {
    // The message category decides the language of a program's texts; its
    // name is taken from the environment because a locale that is not
    // generated on the machine makes setlocale fail although the user chose it.
    const char* name = nullptr;
    // The first variable that is set and non-empty wins, so LANG= with an empty value counts as
    // unset.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(variable);
        if (value && *value) {
            name = value;
            break;
        }
    }
    // setlocale with a null locale only queries the current message locale. A null result becomes
    // an empty name, which gives the English default.
    if (!name)
        name = setlocale(LC_MESSAGES, nullptr);
    std::string lowered = name ? name : "";
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    cutToCharacters(lowered, kMaxCharacters);
    logNormal("Detect language: ", lowered.c_str());
    const char* label = nullptr;
    const char* value = nullptr;
    int language = languageOfLocaleName(lowered.c_str(), &label, &value);
    logNormal(label, value);
    return language;
}

// Only the four known codes change the language. Codes such as 0, 3 or 16 are ignored, and the
// previous language stays.
void buildTexts(int language) {
    if (language == kLanguageTradChinese || language == kLanguageEnglish ||
        language == kLanguageJapanese || language == kLanguageSimpChinese)
        gTexts.language.store(language);
}

const char* monitorText(MonitorText slot) { return monitorTextIn(gTexts.language.load(), slot); }

// A slot outside 0 to kTextCount-1 gives an empty string. Otherwise the text comes from the
// constant table and outlives every caller.
const char* monitorTextIn(int language, MonitorText slot) {
    if (slot < 0 || slot >= kTextCount)
        return "";
    return kTextTable[slot][columnOf(language)];
}

// Returns empty for a null or empty folder. A folder that cannot be opened sets error, so the loop
// never runs and the result is also empty.
std::string collectInstalledComponents(const char* folder, const char* versionLabel) {
    std::string lines;
    if (folder == nullptr || *folder == '\0')
        return lines;
    namespace fs = std::filesystem;
    std::vector<std::string> descriptions;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                          error);
    size_t listed = 0;
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        // Every entry counts, folders included, so the 20001st entry stops the walk.
        if (++listed > kMaxListedEntries)
            break;
        if (walk.depth() >= kMaxDepth)
            walk.disable_recursion_pending();
        std::string path = walk->path().string();
        static const std::string kSuffix = "DisplayName.txt";
        // The suffix is matched on the whole path, so both ".../Tool/DisplayName.txt" and
        // ".../ToolDisplayName.txt" count. A folder with such a name is left out.
        if (path.size() > 14 && path.size() >= kSuffix.size() &&
            path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
            !walk->is_directory(error))
            descriptions.push_back(path);
    }
    // A listing's order differs between file systems; by name it is the same
    // on every machine.
    std::sort(descriptions.begin(), descriptions.end());
    for (const std::string& path : descriptions) {
        // The version file's path swaps the suffix: ".../Tool/DisplayName.txt" becomes
        // ".../Tool/Version.txt". A missing version file leaves the version empty.
        std::string versionPath = path.substr(0, path.size() - strlen("DisplayName.txt")) +
                                  "Version.txt";
        lines += readDescription(path) + " " + (versionLabel ? versionLabel : "") +
                 readDescription(versionPath) + " \n";
        // The list is cut after each line, so it never grows past 511 characters however many
        // components there are.
        cutToCharacters(lines, kMaxCharacters);
    }
    return lines;
}

// The components are put in last, so text in a component file that looks like a placeholder is
// never replaced.
std::string buildAboutText(int language, bool debugMode, const std::string& components) {
    int column = columnOf(language);
    std::string text = debugMode ? kLongTemplate[column] : kShortTemplate[column];
    replaceEvery(text, "=KestrovaName=", "ARDEQKestrova");
    replaceEvery(text, "=ServerVersion=", kAboutServerVersion);
    replaceEvery(text, "=MonitorVersion=", kAboutMonitorVersion);
    replaceEvery(text, "=Publisher=", kAboutPublisher);
    replaceEvery(text, "=InstallerVersion=", components);
    return text;
}
