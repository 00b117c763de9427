// Fuzz entry point for documents: arbitrary text is read as JSON and, when it reads, rendered as
// Markdown and turned into an export body revision. Any broken invariant aborts.
#include "Common/Json.h"
#include "Server/documents/BlockNoteMarkdown.h"
#include "Server/tree/OrvSource.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
    std::fprintf(stderr, "invariant broken: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size() > 400 ? 400 : input.size()), input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    json::Json content;
    try {
        content = json::parse(input);
    } catch (const std::exception&) {
        return 0;  // refused input: too deep, not JSON, not UTF-8
    }
    const std::string markdown = BlockNoteMarkdown::render("Title", &content);
    if (markdown.empty() || markdown.back() != '\n') broken("Markdown must end with a line feed", input);
    if (BlockNoteMarkdown::render("Title", &content) != markdown) broken("rendering must be deterministic", input);
    if (BlockNoteMarkdown::revision(markdown) < 0) broken("revisions are never negative", input);

    OrvDoc doc;
    doc.id = "d";
    doc.title = "Title";
    doc.content = content;
    const auto revision = OrvSource::documentExportBody(doc);
    if (revision < 0) broken("export revisions are never negative", input);
    // The body is canonical: the same value written again gives the same revision.
    doc.content = json::parse(json::canonical(content));
    if (OrvSource::documentExportBody(doc) != revision) broken("export body must not depend on key order", input);
    if (OrvSource::documentRevision(doc, true) == revision) broken("editable revisions differ from read ones", input);
    return 0;
}
