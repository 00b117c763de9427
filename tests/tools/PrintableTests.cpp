// Text from outside (the service's names, the engine's error bodies) printed to a terminal: nothing
// in it can move the cursor, rewrite the screen or forge a line, and readable names stay as they are.

#include "tools/support/CommandLine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, ControlsAndMalformedBytesBecomeQuestionMarks) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "Demo Studio", "Demo Studio"},
        {"letters beyond ASCII", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5"},
        {"an escape sequence", "a\x1B[2Jb", "a?[2Jb"},
        {"a forged line", "ok\r\nfake: signed out", "ok??fake: signed out"},
        {"a tab, a bell and DEL", std::string("\t\a\x7F", 3), "???"},
        {"a NUL", std::string("a\0b", 3), "a?b"},
        {"CSI as a C1 control in UTF-8", "a\xC2\x9B" "2Jb", "a?2Jb"},
        {"the last C1 control and the first letter after", "\xC2\x9F\xC2\xA0", "?\xC2\xA0"},
        {"CSI as a lone byte", "a\x9B" "2Jb", "a?2Jb"},
        {"a sequence cut short", "a\xE6\x97", "a??"},
        {"an overlong escape", "\xC0\x9B\xE0\x80\x9B", "?????"},
        {"a surrogate", "\xED\xA0\x80", "???"},
        {"past the last code point", "\xF4\x90\x80\x80", "????"},
    };
    for (const auto& c : cases) EXPECT_EQ(toolsupport::printable(c.in), c.out) << c.what;
}

}  // namespace
