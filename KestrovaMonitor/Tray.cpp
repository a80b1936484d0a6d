// The indicator, its menu, the notices and the About box (GTK 3,
// libayatana-appindicator3, libnotify).

#include "KestrovaMonitor/Tray.h"

#include "KestrovaMonitor/Monitor.h"
#include "KestrovaMonitor/MonitorState.h"
#include "KestrovaMonitor/Texts.h"
#include "common/runtime/Log.h"
#ifdef KESTROVA_MONITOR_KEYS
#include "KestrovaMonitor/KestrovaCheatCode.h"
#endif

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <functional>
#include <string>
#include <utility>

namespace {

// The same name serves as the indicator id and as the application name given to notify_init.
constexpr const char* kIndicatorId = "ARDEQKestrova";
constexpr const char* kTip = "ARDEQKestrova";
constexpr size_t kMaxNoticeCharacters = 255;

struct TrayGlobals {
    // Touched on the main thread only.
    AppIndicator* indicator = nullptr;
    // Holds the open About dialog, or null. Its destroy handler resets it, which lets
    // trayCloseAbout and trayRemoveAndQuit test it.
    GtkWidget* about = nullptr;
    // Set once notify_init succeeds. A failed init is retried on the next notice, and
    // notify_uninit at quit clears the flag again.
    bool notifyReady = false;
};
TrayGlobals gTray;

// Runs work on the main thread's loop. Always queued: before the loop runs
// nobody owns its context, and an invoke would run the work at once on the
// calling thread, ahead of the indicator it needs.
void onMainThread(std::function<void()> work) {
    // The work is moved to the heap so it outlives this call. The destroy callback deletes it when
    // GLib drops the source, which happens after the single run because the callback returns
    // G_SOURCE_REMOVE.
    auto* task = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) noexcept -> gboolean {
            auto* job = static_cast<std::function<void()>*>(data);
            // An exception from the work is not let out through the C callback; it goes to
            // KESTROVA_ALLOC_FAIL.
            try {
                (*job)();
            } catch (...) {
                KESTROVA_ALLOC_FAIL();
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
}

void showNoticeOnMain(std::string text) {
    // The text is cut to 255 characters first; a text that is empty after the cut is dropped.
    cutToCharacters(text, kMaxNoticeCharacters);
    if (text.empty())
        return;
    if (!gTray.notifyReady)
        gTray.notifyReady = notify_init(kIndicatorId);
    if (!gTray.notifyReady)
        return;
    // A notice has no title: its text is the summary, the body stays empty.
    NotifyNotification* notice =
        notify_notification_new(text.c_str(), nullptr, trayIconName(kIconStart));
    GError* error = nullptr;
    // A failed show is logged with GLib's message when there is one. The notice object is released
    // whether or not it showed.
    if (!notify_notification_show(notice, &error)) {
        logWarning("Show notice: ", error ? error->message : "fail");
        g_clear_error(&error);
    }
    g_object_unref(notice);
}

// Before trayCreate succeeds, or after trayRemoveAndQuit, there is no indicator, and the icon
// change is dropped.
void setIconOnMain(int icon) {
    if (gTray.indicator)
        app_indicator_set_icon_full(gTray.indicator, trayIconName(icon), kTip);
}

void onMenuItem(GtkMenuItem*, gpointer data) noexcept {
    int command = GPOINTER_TO_INT(data);
    // The menu is rebuilt by the command; the item that fired belongs to the
    // menu being replaced, so the work waits until its signal has returned.
    g_idle_add(
        [](gpointer id) noexcept -> gboolean {
            monitorCommand(GPOINTER_TO_INT(id));
            return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(command));
}

// Every item, plain or check, sends its command through onMenuItem when activated.
GtkWidget* addItem(GtkWidget* menu, MonitorText text, int command) {
    GtkWidget* item = gtk_menu_item_new_with_label(monitorText(text));
    g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), GINT_TO_POINTER(command));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

GtkWidget* addCheckItem(GtkWidget* menu, MonitorText text, int command, bool checked) {
    GtkWidget* item = gtk_check_menu_item_new_with_label(monitorText(text));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), GINT_TO_POINTER(command));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// The menu shows the monitor state at build time: Stop and Restart while the main program runs,
// else Start. One language is checked, exactly one item of the logging pair is checked, and System
// hint is checked when silentmode is off.
GtkWidget* buildMenu() {
    GtkWidget* menu = gtk_menu_new();
    if (gMonitor.mainProgramRunning.load()) {
        addItem(menu, kTextStop, kCommandStop);
        addItem(menu, kTextRestart, kCommandRestart);
    } else {
        addItem(menu, kTextStart, kCommandStart);
    }

    int language = gMonitor.currentLanguage.load();
    GtkWidget* languages = gtk_menu_new();
    addCheckItem(languages, kTextTradChinese, kCommandTradChinese,
                 language == kLanguageTradChinese);
    addCheckItem(languages, kTextEnglish, kCommandEnglish, language == kLanguageEnglish);
    addCheckItem(languages, kTextJapanese, kCommandJapanese, language == kLanguageJapanese);
    addCheckItem(languages, kTextSimpChinese, kCommandSimpChinese,
                 language == kLanguageSimpChinese);
    GtkWidget* languageItem = gtk_menu_item_new_with_label(monitorText(kTextLanguage));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(languageItem), languages);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), languageItem);

    bool logging = gMonitor.loggingOn.load();
    GtkWidget* log = gtk_menu_new();
    addCheckItem(log, kTextStartLogging, kCommandStartLogging, logging);
    addCheckItem(log, kTextStopLogging, kCommandStopLogging, !logging);
    GtkWidget* logItem = gtk_menu_item_new_with_label(monitorText(kTextLog));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(logItem), log);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), logItem);

    addCheckItem(menu, kTextSystemHint, kCommandSystemHint, !gMonitor.silentmode.load());
    addItem(menu, kTextAbout, kCommandAbout);
    addItem(menu, kTextQuit, kCommandQuit);
    gtk_widget_show_all(menu);
    return menu;
}

void refreshMenuOnMain() {
    if (!gTray.indicator)
        return;
    // The indicator takes its own reference and drops the previous menu's.
    app_indicator_set_menu(gTray.indicator, GTK_MENU(buildMenu()));
}

// Any response, whether OK or closing the window, destroys the dialog, which in turn fires
// onAboutDestroyed.
void onAboutResponse(GtkDialog* dialog, gint, gpointer) noexcept {
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Resetting both lets the next About command open a new box.
void onAboutDestroyed(GtkWidget*, gpointer) noexcept {
    gTray.about = nullptr;
    gMonitor.aboutClosed.store(true);
}

void showAboutOnMain() {
    // One About box at a time.
    bool expected = true;
    // Goes on only when aboutClosed is true and atomically sets it to false, so two quick About
    // commands open just one box. onAboutDestroyed sets it back.
    if (!gMonitor.aboutClosed.compare_exchange_strong(expected, false))
        return;
    int language = gMonitor.currentLanguage.load();
    // Makes the monitor's current language the text language before the Version label is taken.
    buildTexts(language);
    std::string components =
        collectInstalledComponents(gMonitor.copyFolder.c_str(), monitorText(kTextVersion));
    std::string text = buildAboutText(language, gMonitor.debugMode.load(), components);

    GtkWidget* dialog = gtk_dialog_new_with_buttons(kAboutCaption, nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                                    "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_window_set_icon_name(GTK_WINDOW(dialog), trayIconName(kIconStart));
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    GtkWidget* image = gtk_image_new_from_icon_name(trayIconName(kIconStart), GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE,
                       0);
    g_signal_connect(dialog, "response", G_CALLBACK(onAboutResponse), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(onAboutDestroyed), nullptr);
    // Kept so that trayCloseAbout and trayRemoveAndQuit can destroy the box.
    gTray.about = dialog;
#ifdef KESTROVA_MONITOR_KEYS
    // The hidden key sequences are watched from the first About box on.
    CheatCodeHooks sequences;
    // Reports true while an About box is open.
    sequences.aboutOpen = [] { return !gMonitor.aboutClosed.load(); };
    sequences.switchDebugMode = [] { monitorDebugMode(!gMonitor.debugMode.load()); };
    startCheatCode(sequences);
#endif
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

} // namespace

// The running and stopped states have their own icon names; any other code gets the monitor icon.
const char* trayIconName(int icon) {
    switch (icon) {
    case kIconRunning:
        return "ardeqkestrova-running";
    case kIconStopped:
        return "ardeqkestrova-stopped";
    default:
        return "ardeqkestrova-monitor";
    }
}

// Returns false when no indicator could be made. gTray.indicator then stays null, so later icon
// and menu calls do nothing.
bool trayCreate(const std::string& iconFolder) {
    // The About box and the notices find the icons by name like the indicator.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconFolder.c_str());
    gTray.indicator = app_indicator_new_with_path(kIndicatorId, trayIconName(kIconStart),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  iconFolder.c_str());
    if (!gTray.indicator)
        return false;
    app_indicator_set_title(gTray.indicator, kTip);
    app_indicator_set_icon_full(gTray.indicator, trayIconName(kIconStart), kTip);
    // The first menu is set before the indicator turns active, so the indicator never shows
    // without one.
    refreshMenuOnMain();
    app_indicator_set_status(gTray.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

// Marks the main program running and switches the icon and menu. Unless silentmode is on, it then
// shows "turned on", or "already restarted" when restartNotice was set. The exchange clears that
// flag, so only the first start after a restart says so.
void trayServiceStarted() {
    onMainThread([] {
        gMonitor.mainProgramRunning.store(true);
        setIconOnMain(kIconRunning);
        refreshMenuOnMain();
        if (gMonitor.silentmode.load())
            return;
        const char* state = monitorText(kTextTurnedOn);
        if (gMonitor.restartNotice.exchange(false))
            state = monitorText(kTextAlreadyRestarted);
        showNoticeOnMain(std::string("ARDEQKestrova ") + state);
    });
}

void trayServiceEnded() {
    onMainThread([] {
        gMonitor.mainProgramRunning.store(false);
        setIconOnMain(kIconStopped);
        refreshMenuOnMain();
        // During a restart restartNotice is still set, so the stop shows no notice and the start
        // that follows reports the restart instead.
        if (gMonitor.silentmode.load() || gMonitor.restartNotice.load())
            return;
        showNoticeOnMain(std::string("ARDEQKestrova ") + monitorText(kTextTurnedOff));
    });
}

void trayNotice(const std::string& text) {
    // The text is captured by value, so the caller's string may be gone before the main loop runs
    // the work.
    onMainThread([text] { showNoticeOnMain(text); });
}

void trayRefreshMenu() {
    onMainThread([] { refreshMenuOnMain(); });
}

void trayShowAbout() {
    onMainThread([] { showAboutOnMain(); });
}

// Destroying the box runs onAboutDestroyed, which clears gTray.about and marks the box closed.
void trayCloseAbout() {
    onMainThread([] {
        if (gTray.about)
            gtk_widget_destroy(gTray.about);
    });
}

// The About box goes first. Then the indicator is made passive and released, the notice library is
// closed, and the main loop is told to quit.
void trayRemoveAndQuit() {
    onMainThread([] {
        if (gTray.about)
            gtk_widget_destroy(gTray.about);
        if (gTray.indicator) {
            app_indicator_set_status(gTray.indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(gTray.indicator);
            gTray.indicator = nullptr;
        }
        if (gTray.notifyReady) {
            notify_uninit();
            gTray.notifyReady = false;
        }
        gtk_main_quit();
    });
}
