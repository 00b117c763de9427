// The document routes of the local API: creating a service document from a new Markdown file
// and saving an edited one. The body of either request holds the file's bytes.
#pragma once

#include "Common/Entry.h"
#include "Common/JSONParameter.h"
#include "Common/JsonRecord.h"

#include <optional>
#include <string>

// The answer of both document routes: the document's entry as the drive shows it.
struct OrvDocumentSaveReturn {
    DomainService::Entry entry;
    ORV_JSON_RECORD(OrvDocumentSaveReturn, ORV_FIELD("entry", entry));
};

struct OrvDocumentCreateParameter {
    // Must name the domain the request is sent to.
    std::string accountIdentifier;
    // The Docs folder that receives the document.
    DomainService::ItemIdentifier parent;
    std::string fileName;
    // Stable across retries of the same Finder request; not empty.
    std::string requestIdentifier;
    // A duplicate: the document that was copied, and its version as Finder held it.
    std::optional<DomainService::ItemIdentifier> sourceItemIdentifier;
    std::optional<DomainService::Version> sourceBaseVersion;
    // Whether the body holds the source document's bytes.
    bool sourceBytesProvided = false;
    // The longest body (a document's Markdown) the route takes.
    static constexpr std::uint64_t maxBodyBytes = 8'000'000;
    ORV_ROUTE(OrvDocumentSaveReturn, "/OrvDocumentCreate", HTTPMethod::POST, RouteVariant::inputData, false);
    ORV_JSON_RECORD(OrvDocumentCreateParameter, ORV_FIELD("account_identifier", accountIdentifier),
                    ORV_FIELD("parent", parent), ORV_FIELD("file_name", fileName),
                    ORV_FIELD("request_identifier", requestIdentifier),
                    ORV_FIELD("source_item_identifier", sourceItemIdentifier),
                    ORV_FIELD("source_base_version", sourceBaseVersion),
                    ORV_FIELD("source_bytes_provided", sourceBytesProvided));
};

struct OrvDocumentSaveParameter {
    // Must name the domain the request is sent to.
    std::string accountIdentifier;
    DomainService::ItemIdentifier itemIdentifier;
    // The content version that Finder's edited copy started from.
    std::int64_t baseContentRevision = 0;
    // The longest body (the edited Markdown) the route takes.
    static constexpr std::uint64_t maxBodyBytes = 8'000'000;
    ORV_ROUTE(OrvDocumentSaveReturn, "/OrvDocumentSave", HTTPMethod::POST, RouteVariant::inputData, false);
    ORV_JSON_RECORD(OrvDocumentSaveParameter, ORV_FIELD("account_identifier", accountIdentifier),
                    ORV_FIELD("item_identifier", itemIdentifier),
                    ORV_FIELD("base_content_revision", baseContentRevision));
};
