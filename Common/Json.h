// Strict JSON codec over nlohmann::json.
//
// Every record of the local API, the service contract and the stores decodes through these
// helpers, so the rules hold everywhere:
//   - a required key must be present and not null; an optional key may be absent or null;
//     a nullable key must be present and may be null;
//   - whole numbers are range-checked before narrowing, and a fractional number is not whole;
//   - a flag is a JSON boolean, never 0 or 1;
//   - an enum string that is not in the enum's table is an error, never a default case;
//   - invalid UTF-8 is an error on input and on output;
//   - every error names the key path where it happened ("parts[1].size").
//
// A record type R opts in with two members:
//   static R decode(const json::ObjectReader& in);
//   void encode(json::ObjectWriter& out) const;
// An enum type E opts in with a specialisation of json::EnumTraits<E> listing its wire strings.
#pragma once

#include "Common/Utf8.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

using Json = nlohmann::json;

// Thrown for input that does not fit the expected shape. `path` is the key path of the failure,
// empty for the document itself.
class DecodeError : public std::runtime_error {
public:
    DecodeError(std::string path, const std::string& reason)
        : std::runtime_error(path.empty() ? reason : path + ": " + reason), path_(std::move(path)) {}
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// Thrown when a value cannot be written (invalid UTF-8 in a string).
class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Key paths: "a.b[2].c".
inline std::string childPath(const std::string& parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    std::string out = parent;
    out += '.';
    out += key;
    return out;
}
inline std::string indexPath(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

// The deepest nesting of arrays and objects parse() accepts.
inline constexpr std::size_t maxNestingDepth = 512;

// Parses text, refusing invalid JSON, invalid UTF-8, anything after the value (a NUL byte
// included) and nesting deeper than maxNestingDepth.
Json parse(std::string_view text);

// A parser's failure as an error text may show it: where it stopped and what kind of fault it met
// ("parse error at line 1, column 9: syntax error while parsing value - invalid literal"), never the
// bytes it read there, which may be a token or a user's text.
std::string parseFailureText(const Json::exception& error);

// The canonical form used wherever bytes are stored or hashed: keys sorted by their UTF-8 bytes,
// no white space, non-ASCII characters written as themselves.
std::string canonical(const Json& value);

// Compact form for wire bodies; the same bytes as canonical() since objects keep sorted keys.
inline std::string dump(const Json& value) { return canonical(value); }

// ---- enums -------------------------------------------------------------------------------

// Specialise for each enum: `static constexpr std::array<std::pair<E, std::string_view>, N> table`.
template <class E>
struct EnumTraits;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumTraits<E>::table; };

template <WireEnum E>
std::optional<E> enumFromWire(std::string_view text) {
    for (const auto& [value, wire] : EnumTraits<E>::table)
        if (wire == text) return value;
    return std::nullopt;
}

template <WireEnum E>
std::string_view enumToWire(E value) {
    for (const auto& [v, wire] : EnumTraits<E>::table)
        if (v == value) return wire;
    throw EncodeError("enum value without a wire string");
}

// ---- codecs ------------------------------------------------------------------------------

class ObjectReader;
class ObjectWriter;
namespace detail {
struct Stream;
}

template <class R>
concept Record = requires(const ObjectReader& in, const R& r, ObjectWriter& out) {
    { R::decode(in) } -> std::same_as<R>;
    r.encode(out);
};

// decode(const Json&, const std::string& path) -> T; encode(const T&) -> Json; and, optionally,
// write(const T&, std::string& out), which appends the canonical text of the value without building
// a tree (the same bytes as canonical(encode(value))).
template <class T, class = void>
struct Codec;

template <class T>
T decodeValue(const Json& value, const std::string& path) {
    return Codec<T>::decode(value, path);
}
template <class T>
Json encodeValue(const T& value) {
    return Codec<T>::encode(value);
}

// Canonical text of single values, appended to `out`: the bytes canonical() writes for them.
namespace text {
// A JSON string; throws EncodeError for invalid UTF-8.
void string(std::string& out, std::string_view value);
// A finite number in its shortest round-trip form ("1.0", "1e-07"); throws EncodeError otherwise.
void number(std::string& out, double value);
void integer(std::string& out, std::int64_t value);
void unsignedInteger(std::string& out, std::uint64_t value);
}  // namespace text

// Appends the canonical text of `value` to `out`: through the codec's write() where it has one,
// else through its tree.
template <class T>
void writeValue(const T& value, std::string& out) {
    if constexpr (requires { Codec<T>::write(value, out); })
        Codec<T>::write(value, out);
    else
        out += canonical(Codec<T>::encode(value));
}

// Reads the members of one JSON object. Keys are exact; nothing is case-folded or renamed.
class ObjectReader {
public:
    ObjectReader(const Json& object, std::string path);

    const std::string& path() const noexcept { return path_; }
    const Json& raw() const noexcept { return object_; }
    bool has(std::string_view key) const;             // present, null or not
    bool hasValue(std::string_view key) const;        // present and not null

    // Present and not null.
    template <class T>
    T required(std::string_view key) const {
        const Json* v = find(key);
        if (!v) throw DecodeError(childPath(path_, key), "missing required key");
        if (v->is_null()) throw DecodeError(childPath(path_, key), "must not be null");
        return decodeValue<T>(*v, childPath(path_, key));
    }
    // Absent or null gives no value.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return decodeValue<T>(*v, childPath(path_, key));
    }
    // Must be present; null gives no value.
    template <class T>
    std::optional<T> nullable(std::string_view key) const {
        const Json* v = find(key);
        if (!v) throw DecodeError(childPath(path_, key), "missing required key (may be null)");
        if (v->is_null()) return std::nullopt;
        return decodeValue<T>(*v, childPath(path_, key));
    }
    // Absent or null gives `fallback`.
    template <class T>
    T value(std::string_view key, T fallback) const {
        auto v = optional<T>(key);
        return v ? std::move(*v) : std::move(fallback);
    }

    // Refuses any key outside `allowed`.
    void onlyKeys(std::initializer_list<std::string_view> allowed) const;

private:
    const Json* find(std::string_view key) const;
    const Json& object_;
    std::string path_;
};

// Builds one JSON object: a tree for take(), or, given a text to write into, its canonical text.
// Text mode writes members straight into the text while their keys come in byte order; from the
// first key out of order on, it gathers the members' texts and writes them in key order at
// finish(). A key set twice keeps its last value, as in a tree.
class ObjectWriter {
public:
    ObjectWriter() : object_(Json::object()) {}
    explicit ObjectWriter(std::string& text) : mode_(Mode::text), text_(&text), buffers_(acquireBuffers()) {}
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    ~ObjectWriter() {
        releaseStream();
        if (buffers_) releaseBuffers(buffers_);
    }

    template <class T>
    void set(std::string_view key, const T& value) {
        switch (mode_) {
        case Mode::tree:
            object_[std::string(key)] = encodeValue<T>(value);
            break;
        case Mode::text:
            writeValue<T>(value, beginMember(key));
            endMember();
            break;
        case Mode::keys:
            noteKey(key);
            break;
        case Mode::pick:
            if (call_++ == wanted_) writeValue<T>(value, *text_);
            break;
        }
    }
    // Leaves the key out when there is no value.
    template <class T>
    void setOptional(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
    }
    // Writes null when there is no value.
    template <class T>
    void setNullable(std::string_view key, const std::optional<T>& value) {
        if (value)
            set(key, *value);
        else
            setRaw(key, nullptr);
    }
    void setRaw(std::string_view key, Json value);

    // The object built (tree mode).
    Json take() { return std::move(object_); }
    // Writes the object's text (text mode).
    void finish();

private:
    friend void writeStreamingObject(const std::function<void(ObjectWriter&)>&,
                                     const std::function<void(std::string_view)>&, std::size_t);

    // keys: notes only the keys set, in call order; pick: writes only the value of one call.
    enum class Mode { tree, text, keys, pick };
    ObjectWriter(Mode mode, std::string* text, std::size_t wanted)
        : mode_(mode), text_(text), buffers_(mode == Mode::keys ? acquireBuffers() : nullptr), wanted_(wanted) {}

    // Each member set is its key, kept in the scratch text, and (text mode) its value's text: in
    // the text written while the keys are in order, else in the scratch text.
    struct Member {
        std::size_t keyStart;
        std::size_t keySize;
        std::size_t valueStart;
        std::size_t valueSize;
    };
    // The text and keys modes' working space. A list of records writes one object after another,
    // so each thread keeps a few of these for reuse instead of allocating them per object.
    struct Buffers {
        std::string scratch;
        std::vector<Member> members;
    };
    static Buffers* acquireBuffers();
    static void releaseBuffers(Buffers* buffers) noexcept;
    static std::vector<Buffers*>* spareBuffers() noexcept;

    // Text mode: notes a member and returns the text its value goes to; endMember() closes it.
    std::string& beginMember(std::string_view key);
    void endMember();
    // Keys mode: notes a member's key.
    void noteKey(std::string_view key);
    // Moves the members written so far out of the text, to be put in order at finish().
    void gatherWritten();
    // While members are written into the text a stream is filling, it must not be handed on:
    // gatherWritten() may still take them back.
    void holdStream();
    void releaseStream() noexcept;
    std::string_view keyOf(const Member& member) const;
    // The positions of the members in key order, each key once (its last setting).
    std::vector<std::size_t> keyOrder() const;

    Mode mode_ = Mode::tree;
    Json object_;
    std::string* text_ = nullptr;
    Buffers* buffers_ = nullptr;  // text and keys modes
    bool inOrder_ = true;         // text mode: members so far written straight into the text
    std::size_t objectStart_ = 0;  // where this object's text begins, while inOrder_
    detail::Stream* heldStream_ = nullptr;
    std::size_t call_ = 0;
    std::size_t wanted_ = 0;
};

// Writes the canonical text of the object whose members `encode` sets (the bytes text mode
// writes) to `sink`, in pieces of about `piece` bytes as it is written: a long list starts on its
// way before its last element is encoded. `encode` runs once to learn the keys, then once per
// member, and must set the same members every time.
void writeStreamingObject(const std::function<void(ObjectWriter&)>& encode,
                          const std::function<void(std::string_view)>& sink, std::size_t piece);

template <Record R>
void writeStreaming(const R& record, const std::function<void(std::string_view)>& sink,
                    std::size_t piece = 64 * 1024) {
    writeStreamingObject([&](ObjectWriter& out) { record.encode(out); }, sink, piece);
}

namespace detail {
// The text being streamed on this thread, which lists hand on to the sink when it fills.
struct Stream {
    std::string* text;
    std::size_t piece;
    const std::function<void(std::string_view)>* sink;
    std::size_t holds = 0;  // objects open in the text, which keep it from being handed on
};
extern thread_local Stream* activeStream;
inline void streamed(std::string& out) {
    Stream* stream = activeStream;
    if (stream && stream->text == &out && stream->holds == 0 && out.size() >= stream->piece) {
        (*stream->sink)(out);
        out.clear();
    }
}
}  // namespace detail

// Decodes a whole document of type T from text.
template <class T>
T decode(std::string_view text) {
    return decodeValue<T>(parse(text), "");
}
// Encodes T as canonical text.
template <class T>
std::string encode(const T& value) {
    std::string out;
    writeValue<T>(value, out);
    return out;
}

std::string typeName(const Json& value);
[[noreturn]] void throwType(const std::string& path, std::string_view expected, const Json& got);

template <>
struct Codec<bool> {
    static bool decode(const Json& v, const std::string& path) {
        if (!v.is_boolean()) throwType(path, "a boolean", v);
        return v.get<bool>();
    }
    static Json encode(bool b) { return b; }
    static void write(bool b, std::string& out) { out += b ? "true" : "false"; }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static I decode(const Json& v, const std::string& path) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                throw DecodeError(path, "number out of range");
            return static_cast<I>(u);
        }
        if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            if (!std::in_range<I>(s)) throw DecodeError(path, "number out of range");
            return static_cast<I>(s);
        }
        if (v.is_number_float()) {
            double d = v.get<double>();
            if (std::trunc(d) != d) throw DecodeError(path, "not a whole number");
            // Whole numbers written with a fraction part ("5.0") still have to fit exactly.
            if (!(d >= static_cast<double>(std::numeric_limits<I>::min()) &&
                  d < 2.0 * (static_cast<double>(std::numeric_limits<I>::max() / 2 + 1))))
                throw DecodeError(path, "number out of range");
            return static_cast<I>(d);
        }
        throwType(path, "a whole number", v);
    }
    static Json encode(I i) { return i; }
    static void write(I i, std::string& out) {
        if constexpr (std::is_signed_v<I>)
            text::integer(out, i);
        else
            text::unsignedInteger(out, i);
    }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static F decode(const Json& v, const std::string& path) {
        if (!v.is_number()) throwType(path, "a number", v);
        return v.get<F>();
    }
    static Json encode(F f) {
        if (!std::isfinite(f)) throw EncodeError("a number that is not finite has no JSON form");
        return f;
    }
    static void write(F f, std::string& out) { text::number(out, static_cast<double>(f)); }
};

template <>
struct Codec<std::string> {
    static std::string decode(const Json& v, const std::string& path) {
        if (!v.is_string()) throwType(path, "a string", v);
        const auto& s = v.get_ref<const std::string&>();
        if (!isValidUtf8(s)) throw DecodeError(path, "invalid UTF-8");
        return s;
    }
    static Json encode(const std::string& s) {
        if (!isValidUtf8(s)) throw EncodeError("string with invalid UTF-8");
        return s;
    }
    static void write(const std::string& s, std::string& out) { text::string(out, s); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> decode(const Json& v, const std::string& path) {
        if (!v.is_array()) throwType(path, "an array", v);
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) out.push_back(decodeValue<T>(v[i], indexPath(path, i)));
        return out;
    }
    static Json encode(const std::vector<T>& list) {
        Json out = Json::array();
        for (const auto& item : list) out.push_back(encodeValue<T>(item));
        return out;
    }
    static void write(const std::vector<T>& list, std::string& out) {
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out += ',';
            writeValue<T>(list[i], out);
            detail::streamed(out);
        }
        out += ']';
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Json& v, const std::string& path) {
        if (!v.is_object()) throwType(path, "an object", v);
        std::map<std::string, T> out;
        for (const auto& [key, item] : v.items()) {
            if (!isValidUtf8(key)) throw DecodeError(path, "key with invalid UTF-8");
            out.emplace(key, decodeValue<T>(item, childPath(path, key)));
        }
        return out;
    }
    static Json encode(const std::map<std::string, T>& map) {
        Json out = Json::object();
        for (const auto& [key, item] : map) {
            if (!isValidUtf8(key)) throw EncodeError("key with invalid UTF-8");
            out[key] = encodeValue<T>(item);
        }
        return out;
    }
    // std::map orders its keys by their bytes, as canonical text does.
    static void write(const std::map<std::string, T>& map, std::string& out) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : map) {
            if (!isValidUtf8(key)) throw EncodeError("key with invalid UTF-8");
            if (!first) out += ',';
            first = false;
            text::string(out, key);
            out += ':';
            writeValue<T>(item, out);
        }
        out += '}';
    }
};

// An optional inside a container or a nullable position: null <-> no value.
template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> decode(const Json& v, const std::string& path) {
        if (v.is_null()) return std::nullopt;
        return decodeValue<T>(v, path);
    }
    static Json encode(const std::optional<T>& o) { return o ? encodeValue<T>(*o) : Json(nullptr); }
    static void write(const std::optional<T>& o, std::string& out) {
        if (o)
            writeValue<T>(*o, out);
        else
            out += "null";
    }
};

template <WireEnum E>
struct Codec<E> {
    static E decode(const Json& v, const std::string& path) {
        if (!v.is_string()) throwType(path, "a string", v);
        auto value = enumFromWire<E>(v.get_ref<const std::string&>());
        if (!value) throw DecodeError(path, "unknown value");  // the value is the input's, never shown
        return *value;
    }
    static Json encode(E e) { return std::string(enumToWire(e)); }
    static void write(E e, std::string& out) { text::string(out, enumToWire(e)); }
};

template <Record R>
struct Codec<R> {
    static R decode(const Json& v, const std::string& path) { return R::decode(ObjectReader(v, path)); }
    static Json encode(const R& r) {
        ObjectWriter out;
        r.encode(out);
        return out.take();
    }
    static void write(const R& r, std::string& out) {
        ObjectWriter writer(out);
        r.encode(writer);
        writer.finish();
    }
};

// Raw JSON passes through untouched (for payloads the caller interprets itself).
template <>
struct Codec<Json> {
    static Json decode(const Json& v, const std::string&) { return v; }
    static Json encode(const Json& v) { return v; }
    static void write(const Json& v, std::string& out) { out += canonical(v); }
};

}  // namespace json
