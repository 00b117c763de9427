// A part of a resource's bytes: `length` bytes from `offset` (counted from 0). Plain data, so the
// headers that pass ranges around need not pull in the JSON codec; DomainService.h gives it its
// wire form.
#pragma once

#include <cstdint>
#include <string>

namespace DomainService {

struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The value of an HTTP "Range" header asking for the range; `length` is at least 1 and the last
// byte's offset fits.
inline std::string httpRangeValue(const ByteRange& range) {
    return "bytes=" + std::to_string(range.offset) + "-" + std::to_string(range.offset + range.length - 1);
}

}  // namespace DomainService
