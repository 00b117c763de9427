#include "Common/Json.h"

#include <algorithm>

namespace json {

namespace {

// Refuses what the parser would otherwise let through or walk too deep: a NUL byte (the parser
// reads it as the end of the input and ignores whatever follows; valid JSON never holds a raw NUL,
// since strings must escape control characters) and arrays or objects nested deeper than
// maxNestingDepth, which every recursive walk of a value would have to follow.
void checkShape(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\0') throw DecodeError("", "not valid JSON: NUL byte in the input");
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxNestingDepth)
                throw DecodeError("", "not usable JSON: nested deeper than " + std::to_string(maxNestingDepth) +
                                          " levels");
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
}

}  // namespace

Json parse(std::string_view text) {
    checkShape(text);
    try {
        // nlohmann refuses invalid UTF-8 inside strings while parsing.
        return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const Json::parse_error& e) {
        throw DecodeError("", std::string("not valid JSON: ") + e.what());
    } catch (const Json::exception& e) {
        // Numbers past the range of a double ("1e400") and similar.
        throw DecodeError("", std::string("not usable JSON: ") + e.what());
    }
}

std::string canonical(const Json& value) {
    try {
        return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::type_error& e) {
        throw EncodeError(std::string("cannot write JSON: ") + e.what());
    }
}

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

std::string typeName(const Json& value) {
    if (value.is_number_float()) return "a fractional number";
    if (value.is_number()) return "a number";
    return std::string("a ") + value.type_name();
}

void throwType(const std::string& path, std::string_view expected, const Json& got) {
    throw DecodeError(path, "expected " + std::string(expected) + ", got " + typeName(got));
}

ObjectReader::ObjectReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {
    if (!object_.is_object()) throwType(path_, "an object", object_);
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

bool ObjectReader::hasValue(std::string_view key) const {
    const Json* v = find(key);
    return v && !v->is_null();
}

void ObjectReader::onlyKeys(std::initializer_list<std::string_view> allowed) const {
    for (const auto& [key, _] : object_.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            throw DecodeError(childPath(path_, key), "unexpected key");
    }
}

}  // namespace json
