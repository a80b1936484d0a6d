#pragma once
// The monitor's texts in its four languages: detection from the user's locale,
// the menu and notice texts of the current language, the installed components
// (DisplayName.txt / Version.txt, stored in code page 950) and the About text.

#include "common/runtime/Version.h"

#include <cstddef>
#include <string>

constexpr int kLanguageTradChinese = 1;
constexpr int kLanguageEnglish = 2;
constexpr int kLanguageJapanese = 4;
constexpr int kLanguageSimpChinese = 8;

// One slot per text; the English text names the slot.
enum MonitorText : int {
    kTextStart,
    kTextStop,
    kTextRestart,
    kTextLanguage,
    kTextTradChinese,
    kTextEnglish,
    kTextJapanese,
    kTextSimpChinese,
    kTextLog,
    kTextStartLogging,
    kTextStopLogging,
    kTextSystemHint,
    kTextAbout,
    kTextQuit,
    kTextTurnedOn,
    kTextTurnedOff,
    kTextAlreadyRestarted,
    kTextTurnOnDebugMode,
    kTextTurnOffDebugMode,
    kTextSwitchTo,
    kTextScreenshotSaved,
    kTextScreenshots,
    kTextVersion,
    kTextCount
};

// Service and monitor versions and the publisher shown in the About box.
constexpr const char* kAboutServerVersion = KESTROVA_VERSION;
constexpr const char* kAboutMonitorVersion = "1.0.20.0309";
constexpr const char* kAboutPublisher = "Ostrel Works Inc.";
constexpr const char* kAboutCaption = "ARDEQKestrova Monitor";

// Room of every text buffer of the monitor, in characters, terminator
// included: texts are cut to one character less.
constexpr size_t kMonitorTextCharacters = 512;

// Language of a locale name (already lower-cased, e.g. "zh_tw.utf-8"):
// zh_CN / zh_SG / Hans Simplified, any other Chinese Traditional, "ja"
// Japanese, "en" English, everything else English by default. outLabel and
// outValue (optional) get the log line that names the outcome.
int languageOfLocaleName(const char* loweredName, const char** outLabel = nullptr,
                         const char** outValue = nullptr);
// The user's language from LC_ALL, LC_MESSAGES, LANG (the precedence of the
// message category), else the C library's locale; writes "Detect language: "
// and the outcome line.
int detectLanguage();

// Makes language the current one for monitorText; a code other than 1, 2, 4
// or 8 leaves the texts as they are.
void buildTexts(int language);
// The text of slot in the current language (static storage, never null).
const char* monitorText(MonitorText slot);
// The text of slot in the given language (English for an unknown code).
const char* monitorTextIn(int language, MonitorText slot);

// The lines "<display name> <Version:><version> \n" of every component below
// folder, found by files whose path ends with "DisplayName.txt" (with a
// "Version.txt" beside), converted from code page 950, in name order, at
// every depth. versionLabel is the current "Version:" text. At most 511
// characters.
std::string collectInstalledComponents(const char* folder, const char* versionLabel);

// The About text for language: the long template when debugMode, else the
// short one, with every placeholder replaced, cut to 511 characters.
std::string buildAboutText(int language, bool debugMode, const std::string& components);

// Converts code page 950 (Big5 with Microsoft's extensions) text to UTF-8;
// bytes that are not valid there become U+FFFD.
std::string convertFromCodePage950(const std::string& text);
// Cuts text (UTF-8) after maxCharacters characters, never inside a character.
void cutToCharacters(std::string& text, size_t maxCharacters);
