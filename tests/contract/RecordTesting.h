// Small helpers for record tests: decoding failures with their key path, and round trips.
#pragma once

#include "Common/Json.h"

#include <gtest/gtest.h>

#include <string>

template <class R>
std::string decodeFailurePath(const std::string& text) {
    try {
        (void)json::decode<R>(text);
    } catch (const json::DecodeError& e) {
        return e.path();
    }
    return "<decoded>";
}

// The record reads back what it writes, and writes the same bytes again.
template <class R>
void expectRoundTrip(const R& record) {
    const std::string text = json::encode(record);
    const R back = json::decode<R>(text);
    EXPECT_TRUE(back == record) << text;
    EXPECT_EQ(json::encode(back), text);
}
