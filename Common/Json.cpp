#include "Common/Json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>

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
        throw DecodeError("", "not valid JSON: " + parseFailureText(e));
    } catch (const Json::exception& e) {
        // Numbers past the range of a double ("1e400") and similar.
        throw DecodeError("", "not usable JSON: " + parseFailureText(e));
    }
}

std::string parseFailureText(const Json::exception& error) {
    if (dynamic_cast<const Json::parse_error*>(&error) == nullptr) {
        // The parser's other failures quote what they read ("number overflow parsing '1e400'").
        return error.id == 406 ? "a number out of range" : "a value that cannot be held";
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing
    // value - invalid literal; last read: '<the bytes>'; expected …": everything before the quoted
    // bytes is the parser's own words.
    std::string text = error.what();
    constexpr std::string_view tag = "[json.exception.";
    if (text.starts_with(tag)) {
        const auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    const auto quoted = text.find("; last read: ");
    if (quoted != std::string::npos) text.erase(quoted);
    return text;
}

std::string canonical(const Json& value) {
    try {
        return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::type_error& e) {
        throw EncodeError(std::string("cannot write JSON: ") + e.what());
    }
}

namespace {

// Eight bytes at a time: most text is plain ASCII that JSON writes as it stands.
constexpr std::uint64_t everyByte(unsigned char byte) { return 0x0101010101010101ULL * byte; }

std::uint64_t wordAt(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Whether some byte of `word` is below `bound` (at most 0x80); bytes of 0x80 and above never count.
constexpr bool hasByteBelow(std::uint64_t word, unsigned char bound) {
    return ((word - everyByte(bound)) & ~word & everyByte(0x80)) != 0;
}

constexpr bool hasByte(std::uint64_t word, unsigned char byte) { return hasByteBelow(word ^ everyByte(byte), 1); }

constexpr bool hasNonAscii(std::uint64_t word) { return (word & everyByte(0x80)) != 0; }

// Whether some byte of `word` is escaped in a JSON string: a control character, '"' or '\\'.
constexpr bool hasEscaped(std::uint64_t word) {
    return hasByteBelow(word, 0x20) || hasByte(word, '"') || hasByte(word, '\\');
}

}  // namespace

namespace text {

void string(std::string& out, std::string_view value) {
    // Most strings are plain ASCII without a byte to escape: one pass over them, then one copy.
    std::size_t plainEnd = 0;
    while (plainEnd + 8 <= value.size()) {
        const std::uint64_t word = wordAt(value.data() + plainEnd);
        if (hasNonAscii(word) || hasEscaped(word)) break;
        plainEnd += 8;
    }
    while (plainEnd < value.size()) {
        const auto c = static_cast<unsigned char>(value[plainEnd]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++plainEnd;
    }
    if (plainEnd == value.size()) {
        out += '"';
        out.append(value);
        out += '"';
        return;
    }
    if (!isValidUtf8(value.substr(plainEnd))) throw EncodeError("string with invalid UTF-8");
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes written as themselves
    for (std::size_t i = plainEnd; i < value.size(); ++i) {
        while (i + 8 <= value.size() && !hasEscaped(wordAt(value.data() + i))) i += 8;
        if (i >= value.size()) break;
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(value.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            break;
        }
    }
    out.append(value.data() + plain, value.size() - plain);
    out += '"';
}

void number(std::string& out, double value) {
    if (!std::isfinite(value)) throw EncodeError("a number that is not finite has no JSON form");
    // The shortest form that reads back as the same double, written as nlohmann writes it.
    char buffer[64];
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void integer(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void unsignedInteger(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

}  // namespace text

void ObjectWriter::setRaw(std::string_view key, Json value) {
    switch (mode_) {
    case Mode::tree:
        object_[std::string(key)] = std::move(value);
        break;
    case Mode::text:
        beginMember(key) += canonical(value);
        endMember();
        break;
    case Mode::keys:
        noteKey(key);
        break;
    case Mode::pick:
        if (call_++ == wanted_) *text_ += canonical(value);
        break;
    }
}

namespace {
// Spare buffers of this thread's writers. Nested writers take one each, so a few cover any
// record; a buffer that grew large (the outer object of a long list) is not kept.
constexpr std::size_t sparesKept = 16;
constexpr std::size_t largestKept = 64 * 1024;
}  // namespace

// This thread's spare buffers; none once the thread has begun to exit.
std::vector<ObjectWriter::Buffers*>* ObjectWriter::spareBuffers() noexcept {
    thread_local constinit bool exited = false;
    struct Spares {
        std::vector<Buffers*> list;
        ~Spares() {
            exited = true;
            for (Buffers* buffers : list) delete buffers;
        }
    };
    if (exited) return nullptr;
    thread_local Spares spares;
    return &spares.list;
}

ObjectWriter::Buffers* ObjectWriter::acquireBuffers() {
    auto* spares = spareBuffers();
    if (!spares || spares->empty()) return new Buffers;
    Buffers* buffers = spares->back();
    spares->pop_back();
    return buffers;
}

void ObjectWriter::releaseBuffers(Buffers* buffers) noexcept {
    auto* spares = spareBuffers();
    if (!spares || spares->size() >= sparesKept || buffers->scratch.capacity() > largestKept) {
        delete buffers;
        return;
    }
    buffers->scratch.clear();
    buffers->members.clear();
    try {
        spares->push_back(buffers);
    } catch (...) {
        delete buffers;  // not kept: the next writer allocates its own
    }
}

std::string& ObjectWriter::beginMember(std::string_view key) {
    Buffers& buffers = *buffers_;
    if (inOrder_ && !buffers.members.empty() && !(key > keyOf(buffers.members.back()))) gatherWritten();
    if (!inOrder_) {
        noteKey(key);
        return buffers.scratch;
    }
    std::string& out = *text_;
    if (buffers.members.empty()) {
        holdStream();
        objectStart_ = out.size();
        out += '{';
    } else {
        out += ',';
    }
    text::string(out, key);
    out += ':';
    noteKey(key);
    buffers.members.back().valueStart = out.size();
    return out;
}

void ObjectWriter::endMember() {
    Member& member = buffers_->members.back();
    member.valueSize = (inOrder_ ? *text_ : buffers_->scratch).size() - member.valueStart;
}

void ObjectWriter::noteKey(std::string_view key) {
    const std::size_t keyStart = buffers_->scratch.size();
    buffers_->scratch += key;
    buffers_->members.push_back(Member{keyStart, key.size(), buffers_->scratch.size(), 0});
}

void ObjectWriter::gatherWritten() {
    std::string& out = *text_;
    for (Member& member : buffers_->members) {
        const std::size_t start = buffers_->scratch.size();
        buffers_->scratch.append(out, member.valueStart, member.valueSize);
        member.valueStart = start;
    }
    if (!buffers_->members.empty()) out.resize(objectStart_);
    releaseStream();
    inOrder_ = false;
}

void ObjectWriter::holdStream() {
    detail::Stream* stream = detail::activeStream;
    if (stream && stream->text == text_) {
        ++stream->holds;
        heldStream_ = stream;
    }
}

void ObjectWriter::releaseStream() noexcept {
    if (heldStream_) --heldStream_->holds;
    heldStream_ = nullptr;
}

std::string_view ObjectWriter::keyOf(const Member& member) const {
    return std::string_view(buffers_->scratch).substr(member.keyStart, member.keySize);
}

std::vector<std::size_t> ObjectWriter::keyOrder() const {
    // Keys in byte order, as a tree's std::map orders them; of a key set twice the later stays.
    const std::vector<Member>& members = buffers_->members;
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(keyOf(members[a]), a) < std::pair(keyOf(members[b]), b);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (i + 1 == order.size() || keyOf(members[order[i + 1]]) != keyOf(members[order[i]])) order[kept++] = order[i];
    order.resize(kept);
    return order;
}

void ObjectWriter::finish() {
    std::string& out = *text_;
    std::vector<Member>& members = buffers_->members;
    if (inOrder_) {
        out += members.empty() ? "{}" : "}";
        releaseStream();
        return;
    }
    out += '{';
    bool first = true;
    for (const std::size_t i : keyOrder()) {
        if (!first) out += ',';
        first = false;
        text::string(out, keyOf(members[i]));
        out += ':';
        out.append(buffers_->scratch, members[i].valueStart, members[i].valueSize);
    }
    out += '}';
}

thread_local detail::Stream* detail::activeStream = nullptr;

void writeStreamingObject(const std::function<void(ObjectWriter&)>& encode,
                          const std::function<void(std::string_view)>& sink, std::size_t piece) {
    ObjectWriter keys(ObjectWriter::Mode::keys, nullptr, 0);
    encode(keys);
    // The call that set each member is its position in the members as set.
    const std::vector<std::size_t> calls = keys.keyOrder();

    std::string text;
    detail::Stream stream{&text, piece, &sink};
    detail::Stream* const outer = std::exchange(detail::activeStream, &stream);
    try {
        text += '{';
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (i > 0) text += ',';
            text::string(text, keys.keyOf(keys.buffers_->members[calls[i]]));
            text += ':';
            ObjectWriter pick(ObjectWriter::Mode::pick, &text, calls[i]);
            encode(pick);
            detail::streamed(text);
        }
        text += '}';
    } catch (...) {
        detail::activeStream = outer;
        throw;
    }
    detail::activeStream = outer;
    sink(text);
}

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (end - p >= 8 && !hasNonAscii(wordAt(reinterpret_cast<const char*>(p)))) {
            p += 8;
            continue;
        }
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
