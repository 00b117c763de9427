#include "Server/feed/OrvFrameReader.h"

#include "Server/contract/OrvContract.h"
#include "Server/feed/OrvFeedJson.h"

#include <array>
#include <string>
#include <vector>

namespace {

using json::Json;

// The pieces of a message as the parser reads them, byte by byte, each released once read. A NUL
// byte ends the parse (nlohmann would take it for the end of the text and ignore what follows).
class PieceInput {
public:
    using char_type = char;

    PieceInput(std::vector<std::string> pieces, const std::atomic<bool>* abandoned)
        : pieces_(std::move(pieces)), abandoned_(abandoned) {}

    std::char_traits<char>::int_type get_character() {
        if (at_ == end_ && !enterNext()) [[unlikely]]
            return std::char_traits<char>::eof();
        const char byte = *at_++;
        if (byte == '\0') [[unlikely]]
            throw json::DecodeError("", "not valid JSON: NUL byte in the input");
        return std::char_traits<char>::to_int_type(byte);
    }

private:
    // Lets go of the piece read and points at the first byte of the next piece that has one;
    // false at the end.
    bool enterNext() {
        if (started_) {
            if (index_ == pieces_.size()) return false;
            std::string().swap(pieces_[index_]);
            ++index_;
        }
        started_ = true;
        if (abandoned_ && abandoned_->load(std::memory_order_relaxed)) throw OrvFrameReader::Abandoned();
        while (index_ < pieces_.size() && pieces_[index_].empty()) ++index_;
        if (index_ == pieces_.size()) return false;
        at_ = pieces_[index_].data();
        end_ = at_ + pieces_[index_].size();
        return true;
    }

    std::vector<std::string> pieces_;
    const std::atomic<bool>* abandoned_;
    std::size_t index_ = 0;
    bool started_ = false;
    const char* at_ = nullptr;   // in pieces_[index_]
    const char* end_ = nullptr;  // of pieces_[index_]
};

// Builds the frame as the parser reports it (see OrvFrame).
class FrameBuilder {
public:
    explicit FrameBuilder(OrvFrame& frame) : frame_(frame) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(std::int64_t v) { return value(Json(v)); }
    bool number_unsigned(std::uint64_t v) { return value(Json(v)); }
    // A number kept as text is kept as it was sent.
    bool number_float(double v, const std::string& raw) { return value(Json(v), &raw); }
    // The parser's text is copied, not moved: it is the buffer the parser reads every token into,
    // and a buffer moved away grows again, allocation by allocation, through the next long text.
    bool string(std::string& v) { return value(Json(v)); }
    bool binary(Json::binary_t&) { return false; }
    bool key(std::string& k) {
        if (!levels_.empty() && levels_.back().kind == Kind::text && levels_.back().object) {
            Level& top = levels_.back();
            separate(top);
            json::text::string(*top.text, k);
            *top.text += ':';
        }
        key_ = k;  // into the room the last key left, the parser's buffer kept (see string())
        return true;
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
        error_ = "not valid JSON: " + json::parseFailureText(error);
        return false;
    }

    // Why the parse stopped; none when it went through.
    const std::optional<std::string>& error() const { return error_; }

private:
    enum class Kind {
        root,    // the frame object
        keep,    // an object or array kept in `members`, or a row being built
        skip,    // left out, with everything in it
        state,   // the "state" object
        bucket,  // a bucket's array of rows
        capped,  // "attachments" or "folders", kept up to a number of rows
        ops,     // the "ops" array of a delta
        opEntry, // one entry of "ops"
        text,    // an object or array written as JSON text (an op, a "serverTs")
    };
    struct Level {
        Kind kind;
        Json* dom = nullptr;   // keep, capped: the value being built
        int bucket = -1;       // bucket: which
        std::size_t cap = 0;   // capped: rows kept at most
        bool broken = false;   // capped: an element that is not an object
        bool row = false;      // keep: a bucket row, decoded when it closes
        std::string* text = nullptr;  // text: where it is written
        bool object = false;          // text: an object (else an array)
        bool first = true;            // text: no member or element written yet
        bool opRoot = false;          // text: the op object itself, whose "type" is read
    };

    // The entry of "ops" being read.
    struct Entry {
        OrvResumeCursor::HeldOp op;
        Json syncId;               // as given; null when missing or not a number
        bool opObject = false;     // its last "op" is an object
        bool typeText = false;     // that object's last "type" is a text
    };

    static void separate(Level& level) {
        if (!level.first) *level.text += ',';
        level.first = false;
    }

    // The JSON text of a value that is no object or array; a number with a fraction or an
    // exponent as it was sent.
    static void appendScalar(std::string& out, const Json& v, const std::string* raw) {
        if (raw) out += *raw;
        else if (v.is_string()) json::text::string(out, v.get_ref<const std::string&>());
        else if (v.is_number_unsigned()) json::text::unsignedInteger(out, v.get<std::uint64_t>());
        else if (v.is_number_integer()) json::text::integer(out, v.get<std::int64_t>());
        else if (v.is_boolean()) out += v.get<bool>() ? "true" : "false";
        else if (v.is_number_float()) json::text::number(out, v.get<double>());
        else out += "null";
    }

    static int bucketIndex(const std::string& name) {
        const auto& names = snapshotBucketNames();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i);
        return -1;
    }

    // Puts `v` where the value being built takes it: the next element of an array, or the member
    // named by the last key of an object.
    Json* insert(Json& into, Json v) {
        if (into.is_array()) {
            into.push_back(std::move(v));
            return &into.back();
        }
        Json& slot = into[key_];
        slot = std::move(v);
        return &slot;
    }

    bool refuse(std::string reason) {
        error_ = std::move(reason);
        return false;
    }

    bool value(Json v, const std::string* raw = nullptr) {
        if (levels_.empty()) return refuse("not an object");
        Level& top = levels_.back();
        switch (top.kind) {
            case Kind::root:
                if (key_ == "state") {
                    frame_.state.object = false;
                    frame_.state.present = true;
                }
                if (key_ == "ops") {
                    frame_.ops.reset();  // not an array: no operations
                    break;
                }
                frame_.members[key_] = std::move(v);
                break;
            case Kind::ops: top.broken = true; break;
            case Kind::opEntry:
                if (key_ == "syncId") {
                    entry_.syncId = std::move(v);
                } else if (key_ == "op") {
                    entry_.opObject = false;
                } else if (key_ == "serverTs") {
                    entry_.op.serverTsText.emplace();
                    appendScalar(*entry_.op.serverTsText, v, raw);
                }
                break;
            case Kind::text:
                if (!top.object) separate(top);
                if (top.opRoot && key_ == "type") {
                    entry_.typeText = v.is_string();
                    if (entry_.typeText) entry_.op.type = v.get_ref<const std::string&>();
                }
                appendScalar(*top.text, v, raw);
                break;
            case Kind::keep: insert(*top.dom, std::move(v)); break;
            case Kind::skip: break;
            case Kind::state:
                if (const int b = bucketIndex(key_); b >= 0) {
                    seen_[b] = true;
                    invalid_[b] = true;
                }
                break;
            case Kind::bucket: invalid_[top.bucket] = true; break;
            case Kind::capped: top.broken = true; break;
        }
        return true;
    }

    bool open(bool object) {
        if (levels_.size() >= json::maxNestingDepth)
            throw json::DecodeError("", "not usable JSON: nested deeper than " + std::to_string(json::maxNestingDepth) +
                                            " levels");
        if (levels_.empty()) {
            if (!object) return refuse("not an object");
            levels_.push_back({Kind::root});
            return true;
        }
        Level& top = levels_.back();
        const Json container = object ? Json::object() : Json::array();
        switch (top.kind) {
            case Kind::root: return openMember(object);
            case Kind::keep: levels_.push_back({Kind::keep, insert(*top.dom, container)}); return true;
            case Kind::skip: levels_.push_back({Kind::skip}); return true;
            case Kind::state: {
                const int b = bucketIndex(key_);
                if (b >= 0) {
                    if (seen_[b] || object) invalid_[b] = true;
                    seen_[b] = true;
                }
                levels_.push_back(b >= 0 && !invalid_[b] ? Level{Kind::bucket, nullptr, b} : Level{Kind::skip});
                return true;
            }
            case Kind::bucket:
                if (!object || invalid_[top.bucket]) {
                    invalid_[top.bucket] = true;
                    levels_.push_back({Kind::skip});
                    return true;
                }
                row_ = Json::object();
                levels_.push_back({Kind::keep, &row_, top.bucket, 0, false, true});
                return true;
            case Kind::capped:
                if (!object) top.broken = true;
                if (object && top.dom->size() < top.cap) {
                    top.dom->push_back(Json::object());
                    levels_.push_back({Kind::keep, &top.dom->back()});
                } else {
                    levels_.push_back({Kind::skip});
                }
                return true;
            case Kind::ops:
                if (!object) top.broken = true;
                if (top.broken) {
                    levels_.push_back({Kind::skip});
                    return true;
                }
                entry_ = Entry{};
                levels_.push_back({Kind::opEntry});
                return true;
            case Kind::opEntry:
                if (key_ == "op") {
                    entry_.opObject = object;
                    entry_.typeText = false;
                    entry_.op.type.clear();
                    entry_.op.opText.clear();
                    if (object) return openText(entry_.op.opText, true, true);
                } else if (key_ == "serverTs") {
                    entry_.op.serverTsText.emplace();
                    return openText(*entry_.op.serverTsText, object, false);
                } else if (key_ == "syncId") {
                    entry_.syncId = nullptr;
                }
                levels_.push_back({Kind::skip});
                return true;
            case Kind::text: {
                if (!top.object) separate(top);
                if (top.opRoot && key_ == "type") entry_.typeText = false;
                return openText(*top.text, object, false);
            }
        }
        return true;
    }

    // An object or array written as text into `text`.
    bool openText(std::string& text, bool object, bool opRoot) {
        text += object ? '{' : '[';
        Level level{Kind::text};
        level.text = &text;
        level.object = object;
        level.opRoot = opRoot;
        levels_.push_back(level);
        return true;
    }

    // An object or array as a member of the frame, named by the last key.
    bool openMember(bool object) {
        if (key_ == "state") {
            // Given twice, it is no one state: the snapshot is refused.
            const bool first = !frame_.state.present;
            frame_.state.present = true;
            frame_.state.object = object && first;
            frame_.members.erase("state");
            if (!frame_.state.object) {
                levels_.push_back({Kind::skip});
                return true;
            }
            seen_.fill(false);
            invalid_.fill(false);
            frame_.state.decoded = {};
            levels_.push_back({Kind::state});
            return true;
        }
        if (key_ == "attachments" || key_ == "folders") {
            if (object) {
                frame_.members[key_] = nullptr;
                levels_.push_back({Kind::skip});
                return true;
            }
            Json& rows = frame_.members[key_] = Json::array();
            const auto cap = key_ == "attachments" ? OrvContract::Sync::snapshotAttachmentBudget
                                                   : OrvContract::Sync::snapshotFolderBudget;
            levels_.push_back({Kind::capped, &rows, -1, static_cast<std::size_t>(cap)});
            return true;
        }
        if (key_ == "meta") {
            Json& kept = frame_.members[key_] = object ? Json::object() : Json::array();
            levels_.push_back({Kind::keep, &kept});
            return true;
        }
        if (key_ == "ops") {
            // A later "ops" replaces an earlier one; one that is no array holds no operations.
            frame_.ops.reset();
            if (!object) frame_.ops.emplace();
            levels_.push_back({object ? Kind::skip : Kind::ops});
            return true;
        }
        frame_.members.erase(key_);  // a later member of the same name replaces an earlier one
        levels_.push_back({Kind::skip});
        return true;
    }

    bool close() {
        const Level done = levels_.back();
        levels_.pop_back();
        switch (done.kind) {
            case Kind::keep:
                if (done.row) {
                    OrvRowStore::decodeRow(static_cast<std::size_t>(done.bucket), row_, frame_.state.decoded);
                    row_ = Json();
                }
                break;
            case Kind::capped:
                if (done.broken) *done.dom = nullptr;
                break;
            case Kind::text: *done.text += done.object ? '}' : ']'; break;
            case Kind::opEntry: {
                Level& list = levels_.back();
                const auto syncId = int64FromJSON(&entry_.syncId);
                if (!syncId || !entry_.opObject || !entry_.typeText) list.broken = true;
                if (list.broken) {
                    frame_.ops.reset();
                    break;
                }
                entry_.op.syncId = *syncId;
                // Held until applied: no room beyond the text (it grew as it was written).
                entry_.op.opText.shrink_to_fit();
                if (entry_.op.serverTsText) entry_.op.serverTsText->shrink_to_fit();
                frame_.ops->push_back(std::move(entry_.op));
                entry_ = Entry{};
                break;
            }
            case Kind::ops:
                if (done.broken) frame_.ops.reset();
                break;
            case Kind::state: {
                const auto& names = snapshotBucketNames();
                for (std::size_t b = 0; b < names.size(); ++b)
                    if (!seen_[b] || invalid_[b]) {
                        frame_.state.invalidBucket = names[b];
                        break;
                    }
                break;
            }
            default: break;
        }
        return true;
    }

    OrvFrame& frame_;
    std::vector<Level> levels_;
    std::string key_;
    Json row_;
    Entry entry_;
    std::array<bool, 6> seen_{};
    std::array<bool, 6> invalid_{};
    std::optional<std::string> error_;
};

}  // namespace

OrvFrame OrvFrameReader::read(SyncSocket::Message message, const std::atomic<bool>* abandoned) {
    OrvFrame frame;
    FrameBuilder builder(frame);
    bool parsed = false;
    try {
        // The parser reads the pieces through their own input, a byte at a time without an
        // iterator's comparisons, as it reads a text in one piece.
        nlohmann::detail::parser<Json, PieceInput> parser(PieceInput(std::move(message.pieces), abandoned), nullptr,
                                                          /*allow_exceptions=*/true, /*skip_comments=*/false);
        parsed = parser.sax_parse(&builder, /*strict=*/true);
    } catch (const Json::exception& error) {
        throw json::DecodeError("", "not usable JSON: " + json::parseFailureText(error));
    }
    if (!parsed) throw json::DecodeError("", builder.error().value_or("not valid JSON"));
    return frame;
}

bool OrvFrameReader::isUtf8(const SyncSocket::Message& message) {
    // The well-formed sequences of Unicode's table 3-7: `need` continuation bytes are due, the
    // next one within [low, high].
    int need = 0;
    unsigned char low = 0x80, high = 0xBF;
    for (const auto& piece : message.pieces) {
        for (const char byte : piece) {
            const auto c = static_cast<unsigned char>(byte);
            if (need > 0) {
                if (c < low || c > high) return false;
                low = 0x80;
                high = 0xBF;
                --need;
                continue;
            }
            if (c < 0x80) continue;
            if (c >= 0xC2 && c <= 0xDF) {
                need = 1;
            } else if (c == 0xE0) {
                need = 2;
                low = 0xA0;
            } else if (c == 0xED) {
                need = 2;
                high = 0x9F;
            } else if (c >= 0xE1 && c <= 0xEF) {
                need = 2;
            } else if (c == 0xF0) {
                need = 3;
                low = 0x90;
            } else if (c == 0xF4) {
                need = 3;
                high = 0x8F;
            } else if (c >= 0xF1 && c <= 0xF3) {
                need = 3;
            } else {
                return false;
            }
        }
    }
    return need == 0;
}
