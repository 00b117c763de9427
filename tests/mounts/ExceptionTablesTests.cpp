// The unwinder finds a function's unwind entry through the program's search table (the
// ".eh_frame_hdr" the linker writes): one row per code address, looked up by binary search. A row
// whose entry covers no code hides any other entry that starts at the same address, and an
// exception thrown in that function then ends the process instead of reaching its handler. This
// program links every engine library, so each of its rows must cover code, in whatever
// configuration it was built.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// DWARF pointer encodings used by these tables.
constexpr std::uint8_t pointerOmit = 0xff;

std::uint64_t readUleb(const std::uint8_t*& p) {
    std::uint64_t value = 0;
    int shift = 0;
    std::uint8_t byte = 0;
    do {
        byte = *p++;
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        shift += 7;
    } while (byte & 0x80);
    return value;
}

std::size_t encodedSize(std::uint8_t encoding) {
    switch (encoding & 0x0f) {
        case 0x02: case 0x0a: return 2;  // udata2, sdata2
        case 0x03: case 0x0b: return 4;  // udata4, sdata4
        case 0x00: case 0x04: case 0x0c: return 8;  // absptr, udata8, sdata8
        default: return 0;
    }
}

std::uint64_t readFixed(const std::uint8_t* p, std::size_t size) {
    std::uint64_t value = 0;
    std::memcpy(&value, p, size);  // little-endian, unsigned: a range is never negative
    return value;
}

// The encoding of the code addresses of the entries that share this CIE ("R" augmentation).
std::uint8_t addressEncoding(const std::uint8_t* cie) {
    const std::uint8_t* p = cie + 8;  // length, CIE id
    const std::uint8_t version = *p++;
    const char* augmentation = reinterpret_cast<const char*>(p);
    p += std::strlen(augmentation) + 1;
    readUleb(p);  // code alignment
    readUleb(p);  // data alignment (signed; only skipped)
    if (version == 1)
        ++p;
    else
        readUleb(p);  // return address register
    if (augmentation[0] != 'z') return 0x00;
    readUleb(p);  // augmentation data length
    for (const char* a = augmentation + 1; *a; ++a) {
        if (*a == 'R') return *p;
        if (*a == 'L') {
            ++p;
        } else if (*a == 'P') {
            const std::uint8_t encoding = *p++;
            p += encodedSize(encoding);
        } else {
            break;
        }
    }
    return 0x00;
}

struct Row {
    std::uintptr_t start;
    std::uint64_t range;
};

// The rows of the main program's search table, each with the length of the code its entry covers.
std::vector<Row> searchTableOfThisProgram() {
    struct Found {
        std::vector<Row> rows;
        bool seen = false;
    } found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& out = *static_cast<Found*>(data);
            if (out.seen) return 1;
            out.seen = true;  // the first object is the program itself
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_GNU_EH_FRAME) continue;
                const auto* header = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                // version 1, then the encodings of the frame pointer, the count and the table.
                if (header[0] != 1 || header[3] != 0x3b || header[2] != 0x03) return 1;
                const std::uint8_t* p = header + 4 + encodedSize(header[1]);
                const std::uint32_t count = static_cast<std::uint32_t>(readFixed(p, 4));
                p += 4;
                for (std::uint32_t row = 0; row < count; ++row) {
                    std::int32_t start = 0, entry = 0;
                    std::memcpy(&start, p + 8 * row, 4);
                    std::memcpy(&entry, p + 8 * row + 4, 4);
                    const std::uint8_t* fde = header + entry;
                    std::uint32_t cieOffset = 0;
                    std::memcpy(&cieOffset, fde + 4, 4);
                    const std::uint8_t* cie = fde + 4 - cieOffset;
                    const std::uint8_t encoding = addressEncoding(cie);
                    const std::size_t size = encoding == pointerOmit ? 0 : encodedSize(encoding);
                    if (size == 0) continue;
                    out.rows.push_back({reinterpret_cast<std::uintptr_t>(header) + static_cast<std::intptr_t>(start),
                                        readFixed(fde + 8 + size, size)});
                }
            }
            return 1;
        },
        &found);
    return found.rows;
}

TEST(ExceptionTables, EveryRowOfTheUnwindersSearchTableCoversCode) {
    const auto rows = searchTableOfThisProgram();
    ASSERT_GT(rows.size(), 1000u) << "the program's search table was not found";
    std::ostringstream empty;
    std::size_t emptyRows = 0;
    for (const auto& row : rows) {
        if (row.range != 0) continue;
        if (++emptyRows > 5) continue;
        Dl_info info{};
        dladdr(reinterpret_cast<void*>(row.start), &info);
        empty << "\n  " << reinterpret_cast<void*>(row.start) << " " << (info.dli_sname ? info.dli_sname : "?");
    }
    EXPECT_EQ(emptyRows, 0u) << "rows whose entry covers no code, hiding the entry of the code at their address:"
                             << empty.str();
}

}  // namespace
