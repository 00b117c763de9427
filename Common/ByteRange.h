// A part of a resource's bytes: `length` bytes from `offset` (counted from 0). Plain data, so the
// headers that pass ranges around need not pull in the JSON codec; DomainService.h gives it its
// wire form.
#pragma once

#include <cstdint>

namespace DomainService {

struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

}  // namespace DomainService
