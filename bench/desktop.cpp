// The desktop half's costs on a 1920x1080 Xvfb screen with openbox: one
// screenshot saved as PNG (the Print key's work) and one start and stop of
// the top-window watch over a few hundred windows (what a call with
// "topuidetect" adds before and after the adapter runs). Writes
// <out>/desktop.csv (name, rounds, median ms, min ms, max ms).
//
//     kestrova_desktop_bench OUT_FOLDER

#include "common/platform/Desktop.h"
#include "harness/XDesktop.h"
#include "service/TopWindow.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One measured operation: the label printed and written to the CSV, and one duration in
// milliseconds per round, in the order the rounds ran.
struct Result {
    std::string name;
    std::vector<double> milliseconds;
};

// Takes the vector by value, so sorting leaves the caller's order alone. For an even count it
// picks the upper middle: with 10 rounds it returns index 5, the sixth smallest. It needs at least
// one value; callers here pass 10 or 20.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A screen that compresses like a desktop, not like one colour: bands of
// gradients and noise drawn on the root window.
void paintScreen(Display* x) {
    int width = DisplayWidth(x, DefaultScreen(x));
    int height = DisplayHeight(x, DefaultScreen(x));
    // With a 32-bit pad and 0 for bytes_per_line, Xlib works out the row stride itself. The data
    // is allocated separately from that stride on the next line, and XDestroyImage frees it with
    // the image.
    XImage* image = XCreateImage(x, DefaultVisual(x, DefaultScreen(x)), 24, ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    image->data = static_cast<char*>(malloc(static_cast<size_t>(image->bytes_per_line) * height));
    // A fixed seed paints the same picture on every run, so PNG sizes and save times stay
    // comparable between runs.
    unsigned seed = 12345;
    for (int y = 0; y < height; y++) {
        for (int x0 = 0; x0 < width; x0++) {
            unsigned long pixel;
            // The screen is cut into bands of 120 rows, and every third band is noise. Rows 0-119,
            // 360-479 and 720-839 are noise, so 3 of the 9 bands on 1080 rows.
            if ((y / 120) % 3 == 0) {
                // A linear congruential step; bits 8 to 31 of the seed become a 24-bit colour.
                seed = seed * 1103515245 + 12345;
                pixel = (seed >> 8) & 0xFFFFFF;
            } else {
                // Red rises with x and green with y over 0..255, and blue stays at 0x80. For
                // example, x0 = 960 on a 1920-wide screen gives red 127.
                pixel = (static_cast<unsigned long>(x0 * 255 / width) << 16) |
                        (static_cast<unsigned long>(y * 255 / height) << 8) | 0x80;
            }
            XPutPixel(image, x0, y, pixel);
        }
    }
    GC gc = XCreateGC(x, DefaultRootWindow(x), 0, nullptr);
    XPutImage(x, DefaultRootWindow(x), gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(x, gc);
    XDestroyImage(image);
    // XSync makes the server finish drawing before the first screenshot is timed.
    XSync(x, False);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT_FOLDER\n", argv[0]);
        return 2;
    }
    std::string out = argv[1];
    kestrova_test::XDesktop desktop("1920x1080x24");
    if (!desktop.ready()) {
        fprintf(stderr, "Xvfb with openbox did not start\n");
        return 1;
    }
    // A separate Xlib connection, used to paint the screen and to open and count the test windows.
    Display* x = XOpenDisplay(desktop.display().c_str());
    paintScreen(x);
    PlatformDesktop* connection = platformDesktopOpen();
    std::vector<Result> results;

    Result shot{"screenshot 1920x1080 PNG", {}};
    for (int round = 0; round < 10; round++) {
        // The file is removed before each round, so every save writes a new file, and removed
        // after, so nothing is left in the output folder.
        std::string path = out + "/desktop-bench-shot.png";
        unlink(path.c_str());
        auto begin = std::chrono::steady_clock::now();
        // Only the save call is timed, not the unlink calls around it.
        bool saved = platformDesktopSaveScreenPng(connection, path.c_str(), nullptr, nullptr, nullptr);
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
        // One failed save ends the run with status 1, and no CSV is written.
        if (!saved) {
            fprintf(stderr, "the screenshot was not saved\n");
            return 1;
        }
        shot.milliseconds.push_back(took.count());
        unlink(path.c_str());
    }
    results.push_back(shot);

    // Windows add up across the two sizes. After 20 exist, only 280 more are opened to reach 300.
    // The count includes windows openbox already manages.
    for (int windows : {20, 300}) {
        while (static_cast<int>(kestrova_test::managedWindowCount(x)) < windows)
            kestrova_test::openTestWindow(x, static_cast<unsigned long>(getpid()), "Bench window");
        // Timing starts only after the window manager has taken on all the windows, so every round
        // sees the same set.
        kestrova_test::waitForManagedWindows(x, static_cast<size_t>(windows));
        Result watch{"watch start+stop over " + std::to_string(windows) + " windows", {}};
        for (int round = 0; round < 20; round++) {
            auto begin = std::chrono::steady_clock::now();
            // The watch is started for this process's id, the same id the test windows were opened
            // with.
            startTopWindowWatch(static_cast<uint32_t>(getpid()), 0);
            stopTopWindowWatch();
            std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
            watch.milliseconds.push_back(took.count());
        }
        results.push_back(watch);
    }
    platformDesktopClose(connection);
    XCloseDisplay(x);

    std::string csv = out + "/desktop.csv";
    // If the CSV cannot be opened, the table is still printed to stdout.
    FILE* file = fopen(csv.c_str(), "w");
    if (file != nullptr)
        fprintf(file, "name,rounds,median_ms,min_ms,max_ms\n");
    for (const Result& result : results) {
        double low = *std::min_element(result.milliseconds.begin(), result.milliseconds.end());
        double high = *std::max_element(result.milliseconds.begin(), result.milliseconds.end());
        printf("%-40s rounds %2zu  median %8.2f ms  min %8.2f  max %8.2f\n", result.name.c_str(),
               result.milliseconds.size(), median(result.milliseconds), low, high);
        if (file != nullptr)
            fprintf(file, "%s,%zu,%.3f,%.3f,%.3f\n", result.name.c_str(), result.milliseconds.size(),
                    median(result.milliseconds), low, high);
    }
    if (file != nullptr)
        fclose(file);
    return 0;
}
