// A small stand-in for libFuzzer where it is not available: replays the given files (or every
// file of the given folders), then runs random mutations of them for a while.
//   ContractFuzz [-seconds=N] [-runs=N] [-seed=N] [file-or-folder ...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The C linkage must match the definition in the fuzz target, or the two will not link.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::string;

// Catches nothing, so an abort or an escaped exception in the target stops the whole driver at
// that input.
void run(const Input& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened gives an empty
// input, which the target ignores.
Input readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pieces that make mutations reach deep into the JSON and date grammars quickly.
const char* const kDictionary[] = {
    "{", "}", "[", "]", ",", ":", "\"", "null", "true", "false", "-1", "0", "1.5", "9007199254740992",
    "1e400", "\"id\":", "\"title\":", "\"parts\":", "\"ETag\":", "\"etag\":", "\"size\":", "\"updatedAt\":",
    "\"contentRev\":", "\"docId\":", "\"spaceId\":", "\"markdown\":", "\"shareLinks\":", "\"complete\":",
    "\"audioAsset\":", "\"events\":", "\"fileName\":", "2024-05-01T12:34:56.789Z", "+00", "+00:00", " ",
    "0f8fad5b-d9cb-469f-a165-70867728950e", ".txt", "\xF0\x9F\x98\x80", "\xE2\x80\x8D", "\xC2\xA0", "\\u0000",
    "\\ud800", "\xFF", "\n", "/", "..", "%",
};

// Takes its input by value, so the corpus entry it came from stays as it was. One to four random
// edits are applied in sequence, each working on the result of the one before.
Input mutate(Input input, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        // The position may equal the size, which allows inserting at the end; flipping and erasing
        // reduce it modulo the size to hit an existing byte.
        const std::size_t pos = input.empty() ? 0 : rng() % (input.size() + 1);
        switch (rng() % 6) {
        case 0:  // flip a byte
            if (!input.empty()) input[pos % input.size()] ^= static_cast<char>(1u << (rng() % 8));
            break;
        case 1:  // insert a random byte
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<char>(rng() & 0xFF));
            break;
        case 2:  // erase a run
            if (!input.empty()) input.erase(pos % input.size(), 1 + rng() % 8);
            break;
        case 3:
        case 4:  // insert a dictionary piece
            // Two of the six cases lead here, so a third of the edits insert a dictionary piece.
            input.insert(pos, kDictionary[rng() % std::size(kDictionary)]);
            break;
        case 5:  // duplicate a run
            if (!input.empty()) {
                const std::size_t from = rng() % input.size();
                // The substr call makes a copy first, so inserting into the same string does not
                // disturb its source.
                input.insert(pos, input.substr(from, 1 + rng() % 16));
            }
            break;
        }
    }
    // Without this cap, inputs put back into the corpus could grow from round to round.
    if (input.size() > 4096) input.resize(4096);
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    // A negative value means no limit by count, so the time limit applies; from 0 upwards only the
    // count matters and -seconds has no effect.
    long long runs = -1;
    std::uint64_t seed = std::random_device{}();
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-seconds=", 0) == 0) {
            seconds = std::stod(arg.substr(9));
        } else if (arg.rfind("-runs=", 0) == 0) {
            runs = std::stoll(arg.substr(6));
        } else if (arg.rfind("-seed=", 0) == 0) {
            seed = std::stoull(arg.substr(6));
        } else if (std::filesystem::is_directory(arg)) {
            // Subfolders are not entered; only regular files directly inside the folder are read.
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) corpus.push_back(readFile(entry.path()));
        } else {
            corpus.push_back(readFile(arg));
        }
    }
    for (const auto& input : corpus) run(input);
    // The seed is printed so that the mutations can be repeated with -seed, given the same corpus
    // in the same order.
    std::printf("replayed %zu inputs; mutating with seed %llu\n", corpus.size(), static_cast<unsigned long long>(seed));
    // Supplies one "{}" input per target, and keeps the modulo by the corpus size below from
    // dividing by zero.
    if (corpus.empty())
        for (char target = 0; target < 6; ++target) corpus.push_back(Input(1, target) + "{}");

    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long long done = 0;
    while (runs < 0 ? std::chrono::steady_clock::now() < deadline : done < runs) {
        Input input = mutate(corpus[rng() % corpus.size()], rng);
        // Keep the target byte meaningful now and then.
        if (!input.empty() && rng() % 4 == 0) input[0] = static_cast<char>(rng() % 6);
        run(input);
        // About one input in 64 is kept as a new starting point, whatever it achieved, so edits
        // can build up over many rounds until the corpus holds 4096 entries.
        if (rng() % 64 == 0 && corpus.size() < 4096) corpus.push_back(input);
        ++done;
    }
    std::printf("ran %lld mutated inputs\n", done);
    return 0;
}
