#pragma once
// Bytes taken from a file, made safe to quote in an error message: printable
// ASCII stays as it is, every other byte becomes \xNN. Messages cross into
// Python as UTF-8 text, and one stray byte would replace the error by a
// decoding error.

#include <string>
#include <string_view>

namespace quoril {

inline std::string escaped_bytes(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace quoril
