// JSON string bodies.
#include "common/json/JsonEscape.h"

void appendJsonEscaped(std::string& out, const char* text) {
    if (text == nullptr) {
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    // The bytes are read as unsigned so that UTF-8 bytes of 0x80 and above fall to the plain-copy
    // branch rather than the control test.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            out += "\\u00";
            out += kHex[*p >> 4];
            out += kHex[*p & 0x0f];
        } else {
            out += static_cast<char>(*p);
        }
    }
}
