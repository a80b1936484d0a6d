#pragma once
// The secret shared by the service, the monitor and the worker: every message
// hash covers it. Its bytes are generated for each build folder and live only
// there (common/ipc/MessageKey.cmake), so they are identical in every program
// built from that folder. Internal to the message module and its tests.

#include <cstddef>

inline constexpr size_t kMessageKeyLength = 71;

// kMessageKeyLength non-zero bytes and a terminating zero byte.
extern const unsigned char kestrovaMessageKey[kMessageKeyLength + 1];
