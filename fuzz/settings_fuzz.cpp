// Fuzz target: the settings file's parser, and the settings text round trip.
//
// The input is taken twice: as the content of a settings file, where parse_last_output_folder
// must give exactly what this target's own strict JSON reader makes of the whole document,
// and as a folder path, whose settings text must be the plain-ASCII written form and read back
// as the same path whenever the path is valid UTF-8 (and be empty, so nothing is saved, when
// it is not).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "cuewright fuzz finding: %s\n", what.c_str());
    std::abort();
}

// Decodes the code point at text[i] and moves i past it; -1 for anything that is not a
// well-formed UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF included).
long next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return static_cast<long>(lead);
    }
    std::size_t count;
    unsigned long value;
    unsigned long minimum;
    if ((lead & 0xE0u) == 0xC0u) {
        count = 1;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if ((lead & 0xF0u) == 0xE0u) {
        count = 2;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if ((lead & 0xF8u) == 0xF0u) {
        count = 3;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return -1;
    }
    if (text.size() - i - 1 < count) {
        return -1;
    }
    for (std::size_t k = 1; k <= count; ++k) {
        const unsigned next = byte(i + k);
        if ((next & 0xC0u) != 0x80u) {
            return -1;
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return -1;
    }
    i += count + 1;
    return static_cast<long>(value);
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (next_code_point(text, i) < 0) {
            return false;
        }
    }
    return true;
}

void append_escape(std::string& out, unsigned long unit) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04lx", unit);
    out += escape;
}

// The settings file's written form for a valid UTF-8 folder, built character by character:
// {"last_output_folder": "<folder>"} with every character above U+007E as \u escapes.
std::string written_form(std::string_view folder) {
    std::string out = "{\"last_output_folder\": \"";
    std::size_t i = 0;
    while (i < folder.size()) {
        const unsigned long c = static_cast<unsigned long>(next_code_point(folder, i));
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || (c > 0x7E && c <= 0xFFFF)) {
                    append_escape(out, c);
                } else if (c > 0xFFFF) {
                    append_escape(out, 0xD800 + ((c - 0x10000) >> 10));
                    append_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"}";
    return out;
}

void append_utf8(std::string& out, unsigned long code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Documents nested deeper than this are not judged; no input of at most 4 kB (the -max_len
// of scripts/fuzz) gets there, and the reader's recursion stays well within the stack.
constexpr int MAX_DEPTH = 4096;

// A strict JSON reader (RFC 8259), written apart from the library the program reads with, that
// keeps only what a settings file is read for: the value of the top-level object's member
// "last_output_folder" when it is a string (of duplicate members the last one counts). Where
// the RFC leaves a choice to the reader it does as that library does: a byte order mark
// before the text is skipped, and a number beyond the range of a double is refused.
struct StrictReader {
    std::string_view text;
    std::size_t at = 0;
    int depth = 0;
    bool too_deep = false;

    bool at_end() const { return at == text.size(); }
    bool next_is(char c) const { return !at_end() && text[at] == c; }

    bool take(char c) {
        if (!next_is(c)) {
            return false;
        }
        ++at;
        return true;
    }

    bool take(std::string_view word) {
        if (text.substr(at, word.size()) != word) {
            return false;
        }
        at += word.size();
        return true;
    }

    void skip_space() {
        while (next_is(' ') || next_is('\t') || next_is('\n') || next_is('\r')) {
            ++at;
        }
    }

    std::size_t skip_digits() {
        const std::size_t start = at;
        while (!at_end() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        return at - start;
    }

    bool hex4(unsigned long& unit) {
        unit = 0;
        for (int k = 0; k < 4; ++k, ++at) {
            if (at_end()) {
                return false;
            }
            const char c = text[at];
            unsigned long digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned long>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned long>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned long>(c - 'A' + 10);
            } else {
                return false;
            }
            unit = unit * 16 + digit;
        }
        return true;
    }

    // \u and four hex digits, or two such escapes for a surrogate pair; lone halves are refused.
    bool unicode_escape(std::string& out) {
        unsigned long unit;
        if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) {
            return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned long low;
            if (!take("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        return true;
    }

    // A string from its opening quotation mark; its text, as UTF-8, goes to out.
    bool read_string(std::string& out) {
        if (!take('"')) {
            return false;
        }
        while (!take('"')) {
            if (at_end() || static_cast<unsigned char>(text[at]) < 0x20) {
                return false;
            }
            if (take('\\')) {
                if (at_end()) {
                    return false;
                }
                switch (text[at++]) {
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '/':
                        out += '/';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u':
                        if (!unicode_escape(out)) {
                            return false;
                        }
                        break;
                    default:
                        return false;
                }
                continue;
            }
            const std::size_t start = at;
            if (next_code_point(text, at) < 0) {
                return false;
            }
            out += text.substr(start, at - start);
        }
        return true;
    }

    bool read_number() {
        const std::size_t start = at;
        take('-');
        if (!take('0') && skip_digits() == 0) {
            return false;
        }
        if (take('.') && skip_digits() == 0) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (skip_digits() == 0) {
                return false;
            }
        }
        const std::string token(text.substr(start, at - start));
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }

    // The members of an object from its opening brace; folder, at the top level only, takes
    // the value of the last member "last_output_folder" when it is a string, else none.
    bool read_object(std::optional<std::string>* folder) {
        take('{');
        skip_space();
        if (take('}')) {
            return true;
        }
        do {
            skip_space();
            std::string name;
            if (!read_string(name)) {
                return false;
            }
            skip_space();
            if (!take(':')) {
                return false;
            }
            std::optional<std::string> text_value;
            if (!read_value(&text_value)) {
                return false;
            }
            if (folder != nullptr && name == "last_output_folder") {
                *folder = text_value;
            }
            skip_space();
        } while (take(','));
        return take('}');
    }

    bool read_array() {
        take('[');
        skip_space();
        if (take(']')) {
            return true;
        }
        do {
            if (!read_value(nullptr)) {
                return false;
            }
            skip_space();
        } while (take(','));
        return take(']');
    }

    // One value, white space before it skipped; text_value takes a string's text.
    bool read_value(std::optional<std::string>* text_value) {
        skip_space();
        if (at_end()) {
            return false;
        }
        if (depth == MAX_DEPTH) {
            too_deep = true;
            return false;
        }
        ++depth;
        bool read;
        switch (text[at]) {
            case '{':
                read = read_object(nullptr);
                break;
            case '[':
                read = read_array();
                break;
            case '"': {
                std::string text_read;
                read = read_string(text_read);
                if (read && text_value != nullptr) {
                    *text_value = std::move(text_read);
                }
                break;
            }
            case 't':
                read = take("true");
                break;
            case 'f':
                read = take("false");
                break;
            case 'n':
                read = take("null");
                break;
            default:
                read = read_number();
        }
        --depth;
        return read;
    }
};

std::string shown(const std::optional<std::string>& folder) {
    return folder ? "\"" + *folder + "\"" : std::string("none");
}

// Whatever the content, parse_last_output_folder never throws and gives what the strict
// reader makes of the whole document.
void check_parser(std::string_view content) {
    StrictReader reader{content};
    reader.take("\xEF\xBB\xBF");
    reader.skip_space();
    std::optional<std::string> expected;
    bool valid = reader.next_is('{') ? reader.read_object(&expected) : reader.read_value(nullptr);
    reader.skip_space();
    valid = valid && reader.at_end();
    if (reader.too_deep) {
        return;
    }
    if (!valid) {
        expected.reset();
    }
    const std::optional<std::string> folder = cuewright::parse_last_output_folder(content);
    if (folder != expected) {
        finding("parse_last_output_folder gives " + shown(folder) + " where the document gives " +
                shown(expected));
    }
}

void check_round_trip(const std::string& folder) {
    const std::string text = cuewright::settings_text(folder);
    if (!is_valid_utf8(folder)) {
        if (!text.empty()) {
            finding("settings text for a folder that is not valid UTF-8: " + text);
        }
        return;
    }
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) {
            finding("settings text is not plain printable ASCII: " + text);
        }
    }
    const std::string expected = written_form(folder);
    if (text != expected) {
        finding("settings text " + text + " where the written form is " + expected);
    }
    if (cuewright::parse_last_output_folder(text) != folder) {
        finding("settings text does not read back as the folder: " + text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_parser(input);
    check_round_trip(input);
    return 0;
}
