// A picture of the screen saved as PNG: XGetImage of the root window, libpng.

#include "common/platform/Desktop.h"
#include "common/platform/DesktopInternal.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Position of a colour mask's lowest bit and its width, to turn any true
// colour pixel into 8-bit channels.
struct Channel {
    // Number of zero bits below the mask's lowest set bit.
    int shift = 0;
    // Width of the run of set bits that starts at shift; both fields stay 0 for an empty mask.
    int bits = 0;
};

// Shifts the mask right until its lowest set bit reaches bit 0, counting the steps as shift, then
// counts the set bits that follow as bits. For example, mask 0xF800 gives shift 11 and bits 5.
// Only the lowest run of set bits is measured.
Channel channelOf(unsigned long mask) {
    Channel channel;
    if (mask == 0)
        return channel;
    while ((mask & 1) == 0) {
        mask >>= 1;
        channel.shift++;
    }
    while ((mask & 1) != 0) {
        mask >>= 1;
        channel.bits++;
    }
    return channel;
}

// Takes the channel's bits out of the pixel and scales them to 0..255. Channels of 8 bits or more
// keep their top 8 bits, so a 10-bit value of 1023 becomes 1023 >> 2 = 255. Narrower channels are
// scaled instead: a 5-bit value of 16 becomes 16 * 255 / 31 = 131.
unsigned char channelValue(unsigned long pixel, const Channel& channel) {
    if (channel.bits == 0)
        return 0;
    unsigned long value = (pixel >> channel.shift) & ((1UL << channel.bits) - 1);
    if (channel.bits >= 8)
        return static_cast<unsigned char>(value >> (channel.bits - 8));
    // Spread fewer bits over the whole range.
    return static_cast<unsigned char>(value * 255 / ((1UL << channel.bits) - 1));
}

// Jump target that onPngError returns to; its address is handed to libpng as the error pointer.
struct PngFailure {
    jmp_buf jump;
};

// Never returns to libpng: it jumps back to the setjmp in encodePng, which destroys the write
// structs and reports failure.
void onPngError(png_structp png, png_const_charp) noexcept {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    longjmp(failure->jump, 1);
}

// Warnings are dropped; only errors end the encoding.
void onPngWarning(png_structp, png_const_charp) noexcept {}

// Encodes the image into file; false when libpng fails. Plain C resources
// only, since libpng reports failures with longjmp.
bool encodePng(XImage* image, FILE* file, unsigned char* row) {
    // Lives on this stack frame, so the jump is only valid while encodePng is running.
    PngFailure failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError,
                                              onPngWarning);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Set up only after both structs exist, so that a libpng error at any later point lands here
    // and both structs can be destroyed.
    if (setjmp(failure.jump) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // Level 1: several times faster than the default on a full screen and
    // only slightly larger.
    png_set_compression_level(png, 1);
    // 8-bit RGB without alpha, 3 bytes per pixel, which matches the width * 3 row buffer that the
    // caller passes in.
    png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
                 static_cast<png_uint_32>(image->height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);

    Channel red = channelOf(image->red_mask);
    Channel green = channelOf(image->green_mask);
    Channel blue = channelOf(image->blue_mask);
    // 32-bit little-endian pixels with 0xRRGGBB masks are stored as B, G, R, pad in memory. For
    // example, 0x00336699 is stored as 99 66 33 00, so reading bytes 2, 1 and 0 gives 33 66 99.
    bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                image->blue_mask == 0xFF;
    for (int y = 0; y < image->height; y++) {
        unsigned char* out = row;
        if (fast) {
            // Each row's start comes from bytes_per_line, because a row can carry padding beyond
            // width * 4.
            const unsigned char* in =
                reinterpret_cast<const unsigned char*>(image->data) + y * image->bytes_per_line;
            for (int x = 0; x < image->width; x++, in += 4) {
                *out++ = in[2];
                *out++ = in[1];
                *out++ = in[0];
            }
        } else {
            // Any other pixel layout goes through XGetPixel and the channel masks, one pixel at a
            // time.
            for (int x = 0; x < image->width; x++) {
                unsigned long pixel = XGetPixel(image, x, y);
                *out++ = channelValue(pixel, red);
                *out++ = channelValue(pixel, green);
                *out++ = channelValue(pixel, blue);
            }
        }
        // Rows are written one at a time, so a single row buffer is enough for the whole image.
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

// Captures the root window and writes it to a new file at path. It returns false and sets an
// errno-style code: EINVAL for bad arguments, EIO for X or libpng failures, or the system error
// from creating, flushing or closing the file.
bool platformDesktopSaveScreenPng(PlatformDesktop* desktop, const char* path, int* outWidth,
                                  int* outHeight, int* outError) {
    int ignored = 0;
    // Binds error to a local when the caller passes no outError, so later steps can assign it
    // without checking.
    int& error = outError != nullptr ? *outError : ignored;
    error = 0;
    if (desktop == nullptr || path == nullptr || path[0] == '\0') {
        error = EINVAL;
        return false;
    }
    if (desktop->broken) {
        error = EIO;
        return false;
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(desktop->display, desktop->root, &attributes) == 0 ||
        attributes.width <= 0 || attributes.height <= 0) {
        error = EIO;
        return false;
    }
    // The server can end between the two requests.
    if (desktop->broken) {
        error = EIO;
        return false;
    }
    XImage* image = XGetImage(desktop->display, desktop->root, 0, 0,
                              static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        error = EIO;
        return false;
    }
    // The size is reported as soon as the image exists, so it is set even when a later step fails.
    if (outWidth != nullptr)
        *outWidth = image->width;
    if (outHeight != nullptr)
        *outHeight = image->height;

    auto* row = static_cast<unsigned char*>(malloc(static_cast<size_t>(image->width) * 3));
    if (row == nullptr) {
        XDestroyImage(image);
        error = ENOMEM;
        return false;
    }
    // A picture taken within the same second as the last one must not
    // replace it: the name is taken only when no file has it.
    int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // An existing file makes this fail with EEXIST, and nothing is written.
    if (descriptor < 0) {
        error = errno;
        free(row);
        XDestroyImage(image);
        return false;
    }
    // If fdopen fails, the descriptor is still ours, so it is closed here and the file that open
    // just created is removed.
    FILE* file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        error = errno;
        close(descriptor);
        unlink(path);
        free(row);
        XDestroyImage(image);
        return false;
    }
    // Flushing and closing run even after an encoding failure, so that the FILE and its descriptor
    // are always released.
    bool encoded = encodePng(image, file, row);
    bool flushed = fflush(file) == 0;
    // errno is saved right after each call, because the next call can change it.
    int flushError = errno;
    bool closed = fclose(file) == 0;
    int closeError = errno;
    free(row);
    XDestroyImage(image);
    if (!encoded || !flushed || !closed) {
        // The first failure decides the code: encoding gives EIO, then the flush error, then the
        // close error. For example, a successful encode followed by a flush failing with ENOSPC
        // gives ENOSPC. A failure that leaves errno at 0 becomes EIO.
        error = !encoded ? EIO : !flushed ? flushError : closeError;
        if (error == 0)
            error = EIO;
        // The partial file is removed, so no broken PNG is left under that name.
        unlink(path);
        return false;
    }
    return true;
}
