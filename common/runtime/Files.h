#pragma once
// The folders the programs use (their own, the system's, the user's temporary
// and desktop folders, the shared data folder), whole-file reads and writes,
// and the local time text of file names. Texts returned are fresh heap blocks
// the caller frees; null arguments are reported with the "Parameter %s is
// null" warning.

#include <cstddef>

// Folder of the running executable, without the final "/".
char* getModuleFolder();
// The "Windows folder" ($KESTROVA_SYSCONF_DIR, else /etc); null on failure.
char* getWindowsFolder();
// User's temporary folder with a final "/"; an empty text when unknown.
char* getUserTempPath();
// Current user's name; null when it cannot be read.
char* currentUserName();
// All-users application data folder + "/" + subPath (null: the folder alone);
// where that folder is shared by every user (the installed
// /var/lib/ARDEQKestrova), the user's own folder in it (platformUserShareFolder).
// Also remembered as the stored copy path. Empty text on failure.
char* getCopyPath(const char* subPath);
// The path last composed by getCopyPath (new text, empty when none).
char* storedCopyPath();
// User's desktop folder (no final "/"); null when unknown.
char* getDesktopFolder();
// True when path names something that is not a folder; false when it (or a
// folder along it) is absent; true when it cannot be examined for another
// reason. Null reported, false.
bool fileExists(const char* path);
// Whole file as text, CR LF pairs turned into LF. Null when the path is null,
// the file cannot be opened, is empty, or is larger than maxBytes.
char* readTextFile(const char* path, size_t maxBytes = 16u * 1024u * 1024u);
// Creates or empties the file and writes text. False on null/empty path, null
// text or an I/O failure.
bool writeTextFile(const char* path, const char* text);
// Creates the folder named by each prefix of path that ends just before a "/"
// (or "\"). Nothing for an empty path. False when a folder could not be made.
bool createFoldersAlongPath(const char* path);
// Local time as "YYYY-MM-DD hh-mm-ss"; "Unknow time" when unreadable.
char* localTimeText();
