// Fuzz target: the settings file's parser, and the settings text round trip.
//
// The input is taken twice: as the content of a settings file, where parse_last_output_folder
// must give exactly what RapidJSON, a strict reader apart from nlohmann-json, makes of the
// whole document, and as a folder path, whose settings text must be the plain-ASCII written
// form and read back as the same path whenever the path is valid UTF-8 (and be empty, so
// nothing is saved, when it is not).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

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

// Whether every string of the value, member names included, is valid UTF-8. This, not
// RapidJSON 1.1's own check (kParseValidateEncodingFlag), which reads past the end of a text
// that ends inside a sequence; its iterators compare ambiguously in C++20, hence the indices.
bool strings_are_utf8(const rapidjson::Value& value) {
    if (value.IsString()) {
        return is_valid_utf8({value.GetString(), value.GetStringLength()});
    }
    for (rapidjson::SizeType i = 0; value.IsArray() && i < value.Size(); ++i) {
        if (!strings_are_utf8(value[i])) {
            return false;
        }
    }
    for (rapidjson::SizeType i = 0; value.IsObject() && i < value.MemberCount(); ++i) {
        const auto& member = value.MemberBegin()[i];
        if (!strings_are_utf8(member.name) || !strings_are_utf8(member.value)) {
            return false;
        }
    }
    return true;
}

// What a settings file's content holds, by RapidJSON, a strict reader apart from the one the
// program reads with: the top-level object's member "last_output_folder" when it is a string,
// else none. Where nlohmann-json decides otherwise, the oracle does as it does:
// - of duplicate members the last one counts (RapidJSON keeps them all);
// - a byte order mark before the text is skipped;
// - a NUL byte anywhere makes the text no JSON (RapidJSON, like nlohmann's reader, takes it
//   for the end of the input);
// - a \u escape of a lone low surrogate is refused (RapidJSON 1.1 decodes it to a surrogate,
//   which the check of every string's UTF-8 then refuses).
std::optional<std::string> expected_folder(std::string_view content) {
    if (content.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (content.substr(0, 3) == "\xEF\xBB\xBF") {
        content.remove_prefix(3);
    }
    // As a C string, which RapidJSON reads to its NUL, with no byte order mark of its own (its
    // reader of a sized buffer skips each of the mark's three bytes, on its own too).
    const std::string text(content);
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    if (document.HasParseError() || !strings_are_utf8(document) || !document.IsObject()) {
        return std::nullopt;
    }
    std::optional<std::string> folder;
    for (rapidjson::SizeType i = 0; i < document.MemberCount(); ++i) {
        const auto& member = document.MemberBegin()[i];
        if (std::string_view(member.name.GetString(), member.name.GetStringLength()) ==
            "last_output_folder") {
            folder = member.value.IsString()
                         ? std::optional<std::string>(std::string(member.value.GetString(),
                                                                  member.value.GetStringLength()))
                         : std::nullopt;
        }
    }
    return folder;
}

std::string shown(const std::optional<std::string>& folder) {
    return folder ? "\"" + *folder + "\"" : std::string("none");
}

// Whatever the content, parse_last_output_folder never throws and gives what the oracle makes
// of the whole document.
void check_parser(std::string_view content) {
    const std::optional<std::string> expected = expected_folder(content);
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
