// The strict JSON codec: required and optional keys, whole numbers, flags, enums, UTF-8, key
// paths in errors and the canonical writer.
#include "Common/Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

enum class Colour { red, green };

struct Part {
    std::int32_t size = 0;
    std::optional<std::string> label;

    static Part decode(const json::ObjectReader& in) {
        return Part{in.required<std::int32_t>("size"), in.optional<std::string>("label")};
    }
    void encode(json::ObjectWriter& out) const {
        out.set("size", size);
        out.setOptional("label", label);
    }
};

struct Upload {
    std::string name;
    bool urgent = false;
    Colour colour = Colour::red;
    std::uint8_t priority = 0;
    std::vector<Part> parts;

    static Upload decode(const json::ObjectReader& in) {
        return Upload{in.required<std::string>("name"), in.required<bool>("urgent"), in.required<Colour>("colour"),
                      in.required<std::uint8_t>("priority"), in.required<std::vector<Part>>("parts")};
    }
    void encode(json::ObjectWriter& out) const {
        out.set("name", name);
        out.set("urgent", urgent);
        out.set("colour", colour);
        out.set("priority", priority);
        out.set("parts", parts);
    }
};

}  // namespace

template <>
struct json::EnumTraits<Colour> {
    static constexpr std::array<std::pair<Colour, std::string_view>, 2> table{{
        {Colour::red, "red"},
        {Colour::green, "green"},
    }};
};

namespace {

// The key path of the DecodeError that decoding `text` as Upload throws, or "no error".
std::string failurePath(const std::string& text) {
    try {
        json::decode<Upload>(text);
    } catch (const json::DecodeError& e) {
        return e.path();
    }
    return "no error";
}

TEST(JsonCodecTests, decodesAWellFormedRecord) {
    const auto upload = json::decode<Upload>(
        R"({"name":"a","urgent":true,"colour":"green","priority":255,"parts":[{"size":1},{"size":2,"label":"x"}],"extra":0})");
    EXPECT_EQ(upload.name, "a");
    EXPECT_TRUE(upload.urgent);
    EXPECT_EQ(upload.colour, Colour::green);
    EXPECT_EQ(upload.priority, 255);
    ASSERT_EQ(upload.parts.size(), 2u);
    EXPECT_EQ(upload.parts[1].label, "x");
}

TEST(JsonCodecTests, refusalsNameTheKeyPath) {
    const std::string good = R"("name":"a","urgent":true,"colour":"red","priority":1)";
    struct Case {
        const char* what;
        std::string text;
        std::string path;
    };
    const std::vector<Case> cases{
        {"missing required key", R"({"urgent":true,"colour":"red","priority":1,"parts":[]})", "name"},
        {"null required key", R"({"name":null,"urgent":true,"colour":"red","priority":1,"parts":[]})", "name"},
        {"5.5 is not whole", "{" + good + R"(,"parts":[{"size":1},{"size":5.5}]})", "parts[1].size"},
        {"out of range for 32 bits", "{" + good + R"(,"parts":[{"size":1},{"size":2147483648}]})", "parts[1].size"},
        {"negative into unsigned", R"({"name":"a","urgent":true,"colour":"red","priority":-1,"parts":[]})",
         "priority"},
        {"256 into 8 bits", R"({"name":"a","urgent":true,"colour":"red","priority":256,"parts":[]})", "priority"},
        {"1 is not a flag", R"({"name":"a","urgent":1,"colour":"red","priority":1,"parts":[]})", "urgent"},
        {"unknown enum text", R"({"name":"a","urgent":true,"colour":"Red","priority":1,"parts":[]})", "colour"},
        {"string where number", "{" + good + R"(,"parts":[{"size":"1"}]})", "parts[0].size"},
        {"missing key inside list", "{" + good + R"(,"parts":[{"size":1},{"label":"x"}]})", "parts[1].size"},
        {"document not an object", "[1]", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(failurePath(c.text), c.path) << c.what;
}

TEST(JsonCodecTests, wholeNumbersWrittenWithAFractionStillCount) {
    const auto upload =
        json::decode<Upload>(R"({"name":"a","urgent":false,"colour":"red","priority":1,"parts":[{"size":5.0}]})");
    EXPECT_EQ(upload.parts[0].size, 5);
}

TEST(JsonCodecTests, optionalKeysMayBeAbsentOrNullAndAreLeftOutWhenWritten) {
    const auto part = json::decode<Part>(R"({"size":3,"label":null})");
    EXPECT_FALSE(part.label.has_value());
    EXPECT_EQ(json::encode(part), R"({"size":3})");
}

TEST(JsonCodecTests, invalidUtf8IsRefusedOnInput) {
    // Raw invalid bytes in the text.
    EXPECT_THROW(json::decode<Part>("{\"size\":1,\"label\":\"a\xff\"}"), json::DecodeError);
    // An overlong encoding of "/".
    EXPECT_THROW(json::decode<Part>("{\"size\":1,\"label\":\"\xc0\xaf\"}"), json::DecodeError);
    // A value that reached the reader by another road is still checked.
    json::Json value = json::Json::object();
    value["size"] = 1;
    value["label"] = std::string("\xed\xa0\x80");  // a UTF-16 surrogate written as UTF-8
    try {
        json::decodeValue<Part>(value, "");
        FAIL() << "accepted a surrogate";
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.path(), "label");
    }
}

TEST(JsonCodecTests, invalidUtf8IsRefusedOnOutput) {
    EXPECT_THROW(json::encode(Part{1, std::string("\xff")}), json::EncodeError);
    std::map<std::string, int> badKey{{std::string("\xe2\x82"), 1}};
    EXPECT_THROW(json::encode(badKey), json::EncodeError);
}

TEST(JsonCodecTests, utf8Validation) {
    EXPECT_TRUE(json::isValidUtf8("plain"));
    EXPECT_TRUE(json::isValidUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
    EXPECT_FALSE(json::isValidUtf8("\xf4\x90\x80\x80"));                    // past U+10FFFF
    EXPECT_FALSE(json::isValidUtf8("\xe2\x82"));                            // cut short
    EXPECT_FALSE(json::isValidUtf8("\x80"));                                // lone continuation
}

TEST(JsonCodecTests, stringsAreWrittenAndCheckedAlikeWhereverTheirSpecialBytesFall) {
    // The writer goes eight bytes at a time through plain ASCII: every special byte, and every
    // invalid sequence, at every place in runs of plain text before and after it.
    const std::vector<std::string> special{"\"", "\\", "\n", "\x01", "\x1f", std::string(1, '\0'), " ", "\x7f",
                                           "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    const std::vector<std::string> invalid{"\xff", "\x80", "\xc3", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80"};
    for (std::size_t before = 0; before < 19; ++before) {
        for (std::size_t after = 0; after < 11; ++after) {
            const std::string head(before, 'a'), tail(after, 'z');
            for (const auto& bytes : special) {
                const std::string value = head + bytes + tail;
                std::string written;
                json::text::string(written, value);
                EXPECT_EQ(written, json::canonical(json::Json(value))) << before << " + " << after;
                EXPECT_TRUE(json::isValidUtf8(value));
            }
            for (const auto& bytes : invalid) {
                const std::string value = head + bytes + tail;
                std::string written;
                EXPECT_THROW(json::text::string(written, value), json::EncodeError) << before << " + " << after;
                EXPECT_FALSE(json::isValidUtf8(value)) << before << " + " << after;
            }
        }
    }
}

TEST(JsonCodecTests, canonicalWriterVectors) {
    struct Vector {
        std::string input;
        std::string canonical;
    };
    const std::vector<Vector> vectors{
        // Keys sorted at every level, no white space.
        {R"({ "b": 1, "a": { "d": [1, 2], "c": "x" } })", R"({"a":{"c":"x","d":[1,2]},"b":1})"},
        // Keys sorted by their UTF-8 bytes: upper case, then lower case, then non-ASCII.
        {R"({"é":1,"z":2,"A":3})", R"({"A":3,"z":2,"é":1})"},
        // Non-ASCII text written as itself, escapes only where JSON needs them.
        {R"({"name":"Grüße \u2603 \ud83d\ude00"})", "{\"name\":\"Grüße ☃ 😀\"}"},
        {R"({"t":"line\nbreak \"quoted\" back\\slash \u0001"})",
         R"({"t":"line\nbreak \"quoted\" back\\slash \u0001"})"},
        // Whole numbers stay whole, large ones exact; fractions in their shortest form.
        {R"({"big":9007199254740993,"neg":-42,"frac":1.5,"list":[]})",
         R"({"big":9007199254740993,"frac":1.5,"list":[],"neg":-42})"},
        {R"([true,false,null,{}])", R"([true,false,null,{}])"},
    };
    for (const auto& v : vectors) EXPECT_EQ(json::canonical(json::parse(v.input)), v.canonical) << v.input;
}

TEST(JsonCodecTests, encodeWritesCanonicalForm) {
    const Upload upload{"n", true, Colour::green, 7, {Part{1, std::nullopt}, Part{2, "é"}}};
    EXPECT_EQ(json::encode(upload),
              R"({"colour":"green","name":"n","parts":[{"size":1},{"label":"é","size":2}],"priority":7,"urgent":true})");
}

TEST(JsonCodecTests, notJsonIsADecodeError) {
    EXPECT_THROW(json::parse("{\"a\":"), json::DecodeError);
    EXPECT_THROW(json::parse("{'a':1}"), json::DecodeError);
    // A number past the range of a double is refused like any other bad input.
    EXPECT_THROW(json::parse("{\"a\":1e400}"), json::DecodeError);
}

// A refusal says where the input went wrong and what kind of fault it is, never the bytes it read
// there: the input may be a token or a user's text, and the text goes to logs and to the user.
TEST(JsonCodecTests, refusalsNeverQuoteTheInput) {
    const std::string secret = "tok3n-s3cret";
    struct Row {
        std::string text;
        std::string says;
    };
    const std::vector<Row> rows = {
        {"{\"access_token\":" + secret + "}", "syntax error while parsing value - invalid literal"},
        {"{\"markdown\":\"# " + secret + "\n\"}", "control character U+000A (LF) must be escaped"},
        {"{\"a\":\"" + secret, "missing closing quote"},
        {"{\"a\":-" + secret + "}", "invalid number"},
        {"{\"a\":1e400}", "not usable JSON: a number out of range"},
        {"[1,2] " + secret, "invalid literal"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            json::parse(row.text);
            ADD_FAILURE() << "parsed";
        } catch (const json::DecodeError& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_EQ(text.find("last read"), std::string::npos) << text;
            EXPECT_EQ(text.find("1e400"), std::string::npos) << text;
            EXPECT_NE(text.find(row.says), std::string::npos) << text;
            if (row.text.find("1e400") == std::string::npos) {
                EXPECT_NE(text.find("parse error at line "), std::string::npos) << text;
            }
        }
    }
    // A value outside an enumeration is named by its key path only.
    try {
        json::decode<Upload>(R"({"colour":")" + secret + R"(","name":"n","parts":[],"priority":1,"urgent":true})");
        ADD_FAILURE() << "decoded";
    } catch (const json::DecodeError& error) {
        EXPECT_STREQ(error.what(), "colour: unknown value");
    }
}

TEST(JsonCodecTests, nothingMayFollowTheValueNotEvenAfterANul) {
    using namespace std::string_literals;
    for (const std::string& text : {"123\0"s, "123\0garbage"s, "{\"a\":1}\0{\"b\":2}"s, "{\"a\":1} {\"b\":2}"s, "1 2"s}) {
        SCOPED_TRACE(json::Json(text).dump());
        EXPECT_THROW(json::parse(text), json::DecodeError);
    }
    // An escaped NUL inside a string is a character like any other.
    EXPECT_EQ(json::parse(R"({"a":"x\u0000y"})")["a"].get<std::string>(), "x\0y"s);
}

TEST(JsonCodecTests, nestingIsLimited) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_NO_THROW(json::parse(nested(json::maxNestingDepth, '[', ']')));
    EXPECT_THROW(json::parse(nested(json::maxNestingDepth + 1, '[', ']')), json::DecodeError);
    EXPECT_THROW(json::parse(nested(100'000, '[', ']')), json::DecodeError);
    std::string objects;
    for (std::size_t i = 0; i <= json::maxNestingDepth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(json::maxNestingDepth + 1, '}');
    EXPECT_THROW(json::parse(objects), json::DecodeError);
    // Brackets inside strings do not count, and neither do escaped quotes before them.
    EXPECT_NO_THROW(json::parse("[\"" + std::string(1000, '[') + "\\\"\"]"));
    EXPECT_NO_THROW(json::parse(std::string(600, '[').insert(0, "\"") + "\""));
}

}  // namespace
