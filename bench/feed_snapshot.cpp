// The sync feed's cost over a bare JSON parse, in the same run:
//  - snapshot intake of a space with 100,000 files: the frame's text, in the pieces the socket
//    hands on, read with its rows decoded into the row store as they are met, and applied to the
//    resume cursor, beside nlohmann::json::parse of the same text;
//  - delta application: 1,000 rename frames read and applied over that store, beside a bare
//    parse of the same frames.
// Counters: layer_ms, bare_ms and ratio = layer / bare.
#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvFrameReader.h"
#include "Server/feed/OrvResumeCursor.h"
#include "Server/feed/OrvRowStore.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>

namespace {

using json::Json;

// Both the cursors and the delta ops' spaceId use this value, so the renames address the space the
// cursor was made for.
constexpr const char* kSpace = "6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a";

// Makes a repeatable id from a number and the first letter of `kind`: id("a", 26) is
// 0000001a-0000-4000-8000-000000000061, where 61 is the hex code of "a". Only that letter keeps
// kinds apart, so a new kind needs an unused one. The shape holds while n fits in eight hex
// digits; the 36 characters and the terminator then fit the buffer.
std::string id(const char* kind, std::size_t n) {
    char out[40];
    std::snprintf(out, sizeof out, "%08zx-0000-4000-8000-%012zx", n, static_cast<std::size_t>(kind[0]));
    return out;
}

// A seeded space: 400 projects with two sub-items each, 2,000 folders, `files` files, 800
// versions, 200 documents, 20 document folders.
Json spaceState(std::size_t files) {
    // The fixed seed makes every run build the same space, as long as the order of the random()
    // calls below stays the same.
    std::mt19937_64 random(42);
    Json state = {{"episodes", Json::array()}, {"folders", Json::array()}, {"attachments", Json::array()},
                  {"versions", Json::array()}, {"docs", Json::array()}, {"docFolders", Json::array()}};
    // Holds each project followed by its two sub-items, so project p sits at index 3 * p. The
    // versions loop relies on that order.
    std::vector<std::string> items;
    for (std::size_t p = 0; p < 400; ++p) {
        const std::string project = id("p", p);
        state["episodes"].push_back({{"id", project}, {"title", "Project " + std::to_string(p)}, {"parentId", nullptr},
                                     {"rootProjectId", project}, {"createdAt", "2024-05-01T10:00:00.000Z"},
                                     {"updatedAt", "2024-05-02T10:00:00.000Z"}});
        items.push_back(project);
        for (std::size_t c = 0; c < 2; ++c) {
            // Numbering by p * 2 + c keeps sub-items unique across projects: project 3 gets 6 and
            // 7.
            const std::string child = id("i", p * 2 + c);
            state["episodes"].push_back({{"id", child}, {"title", "Item"}, {"parentId", project},
                                         {"rootProjectId", project}, {"createdAt", "2024-05-01T10:00:00Z"}});
            items.push_back(child);
        }
    }
    // Each folder is kept with its item, so that a file placed in it below can name the same item
    // as its folder does.
    std::vector<std::pair<std::string, std::string>> folders;
    for (std::size_t f = 0; f < 2000; ++f) {
        const std::string& item = items[random() % items.size()];
        const std::string folder = id("f", f);
        state["folders"].push_back({{"id", folder}, {"itemId", item}, {"parentFolderId", nullptr},
                                    {"name", "Folder " + std::to_string(f)}, {"createdAt", "2024-05-01T10:00:00Z"}});
        folders.emplace_back(folder, item);
    }
    for (std::size_t a = 0; a < files; ++a) {
        // One draw picks folder and item together. With 100,000 files over 2,000 folders, that is
        // about 50 files per folder.
        const auto& [folder, item] = folders[random() % folders.size()];
        state["attachments"].push_back({{"id", id("a", a)},
                                        {"itemId", item},
                                        {"folderId", folder},
                                        {"fileName", "take " + std::to_string(a) + ".wav"},
                                        {"fileSize", static_cast<std::int64_t>(random() % 100000000)},
                                        {"source", "upload"},
                                        {"currentVersionId", id("v", a)},
                                        {"contentHash", "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12"},
                                        {"uploadedBy", id("u", a % 7)},
                                        {"createdAt", "2024-05-01T10:00:00.000Z"},
                                        {"updatedAt", "2024-05-01T10:00:00.000Z"},
                                        {"deletedAt", nullptr}});
    }
    // (v % 400) * 3 lands on projects only: v = 401 gives items[3], which is project 1, so each
    // project gets two versions. The letter "w" keeps these ids apart from the "v" ids that files
    // carry as currentVersionId.
    for (std::size_t v = 0; v < 800; ++v)
        state["versions"].push_back({{"id", id("w", v)}, {"projectId", items[(v % 400) * 3]}, {"title", "V1"},
                                     {"versionNumber", 1}, {"audioAsset", {{"storageKey", "k"}, {"filename", "m.wav"}}}});
    for (std::size_t d = 0; d < 200; ++d)
        state["docs"].push_back({{"id", id("d", d)}, {"title", "Notes"}, {"scopeType", "space"}, {"isPrivate", false},
                                 {"content", Json::array({{{"type", "paragraph"}, {"content", "text"}}})},
                                 {"updatedAt", "2024-05-01T10:00:00.000Z"}});
    // Uses "g" because "d" and "f" already stand for documents and folders.
    for (std::size_t d = 0; d < 20; ++d) state["docFolders"].push_back({{"id", id("g", d)}, {"name", "Docs"}});
    return state;
}

// A frame's text in the pieces of at most 4 MiB that the socket hands on.
SyncSocket::Message received(const std::string& text) {
    constexpr std::size_t piece = std::size_t{4} << 20;
    SyncSocket::Message message;
    // substr shortens the last piece, so 9 MiB becomes 4, 4 and 1. Cuts go by size alone and can
    // fall inside a string or a number, which the frame reader has to carry over to the next
    // piece.
    for (std::size_t at = 0; at < text.size(); at += piece) message.pieces.push_back(text.substr(at, piece));
    return message;
}

// What the feed does with a snapshot frame's text, up to the applied row store: the frame is read
// and its rows decoded in one pass.
void intake(SyncSocket::Message message, OrvResumeCursor& cursor) {
    auto frame = OrvFrameReader::read(std::move(message));
    // These checks come before the rows are applied. A frame that was only partly decoded would
    // build a smaller store and time too well, so it throws instead.
    if (!frame.state.object || frame.state.invalidBucket) throw std::runtime_error("bucket");
    if (frame.state.decoded.dropped != 0) throw std::runtime_error("dropped rows");
    // The rows are moved, not copied, into the cursor. The dereference needs an integer syncId in
    // the frame, which both callers supply as 1000.
    cursor.applySnapshot(std::move(frame.state.decoded.rows), *int64FromJSON(&frame.members.at("syncId")), false);
}

// Times `layer` and then `bare` once per iteration, so both meet much the same machine load.
// `setup` runs before them, outside both timings, and must renew whatever `layer` uses up or
// changes.
template <class Setup, class Layer, class Bare>
void compare(benchmark::State& state, Setup&& setup, Layer&& layer, Bare&& bare) {
    bench::RatioToFloor ratio("layer", "bare");
    for (auto _ : state) {
        setup();
        const double layerTime = bench::secondsOf(layer);
        const double bareTime = bench::secondsOf(bare);
        ratio.add(layerTime, bareTime);
        // The benchmark's own time is the sum of both sides: 300 ms for the layer and 100 ms for
        // the parse show as 400 ms, while the counters give the ratio of 3.
        state.SetIterationTime(layerTime + bareTime);
    }
    ratio.report(state);
}

void BM_SnapshotIntake(benchmark::State& state) {
    const std::string text =
        json::dump(Json{{"type", "snapshot"}, {"syncId", 1000}, {"state", spaceState(static_cast<std::size_t>(state.range(0)))}});
    // Shared by the first two lambdas: the setup fills it and the layer moves it away, so it has
    // to be refilled each time. Cutting the text into pieces thus stays untimed.
    SyncSocket::Message message;
    compare(
        state, [&] { message = received(text); },
        [&] {
            // The cursor is built and destroyed inside the timed lambda, so freeing the rows
            // counts, just as freeing the parsed tree counts on the bare side.
            OrvResumeCursor cursor(kSpace);
            intake(std::move(message), cursor);
            benchmark::DoNotOptimize(cursor.rows.files.size());
        },
        [&] {
            auto parsed = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(parsed.size());
        });
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_DeltaApplication(benchmark::State& state) {
    const std::size_t files = 100000;
    OrvResumeCursor base(kSpace);
    // The snapshot is taken in once, before any timing, and leaves `base` at sync id 1000 for the
    // frames to build on.
    intake(received(json::dump(Json{{"type", "snapshot"}, {"syncId", 1000}, {"state", spaceState(files)}})), base);
    std::vector<std::string> frames;
    for (std::int64_t n = 0; n < 1000; ++n) {
        // The factor 97 spreads the renames over the store. The largest index is 999 * 97 =
        // 96,903, below `files`, so nothing wraps and each frame renames a different file that
        // spaceState created.
        Json op = {{"type", "attachment.rename"}, {"spaceId", kSpace}, {"entityId", id("a", static_cast<std::size_t>(n * 97) % files)},
                   {"fileName", "renamed " + std::to_string(n) + ".wav"}, {"opId", id("o", static_cast<std::size_t>(n))}};
        // The frames form an unbroken chain: the first goes from 1000 to 1001, the last from 1999
        // to 2000. They must be applied in this order.
        frames.push_back(json::dump(Json{{"type", "delta"}, {"lastSyncId", 1000 + n}, {"syncId", 1001 + n},
                                         {"ops", {{{"syncId", 1001 + n}, {"op", op}, {"serverTs", 1.7e12}}}}}));
    }
    std::optional<OrvResumeCursor> cursor;
    compare(
        state, [&] { cursor = base; },
        [&] {
            // Each frame is small enough to be a single piece. Copying its text into the message
            // is part of the layer's time.
            for (const auto& text : frames) cursor->handleDelta(OrvFrameReader::read(SyncSocket::Message{{text}}).members);
            benchmark::DoNotOptimize(cursor->cursor);
        },
        [&] {
            for (const auto& text : frames) benchmark::DoNotOptimize(nlohmann::json::parse(text).size());
        });
}

}  // namespace

// The argument is the number of files in the space. Fixing the iterations at three spares the
// library trial runs to find a count, each of which would build the whole space again.
BENCHMARK(BM_SnapshotIntake)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeltaApplication)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
