/*
 * Maps the document read, edit export, external save and save receipt between JSON and records.
 * The values are placed by position, so a new field needs its read at the matching place in the
 * list. An edit export hands out baseContentRev and baseToken, and the save request carries fields
 * of the same names.
 */
#include "Server/contract/OrvContractDocuments.h"

namespace OrvContract {

using S = std::string;
using I = std::int64_t;

DocReadResponse DocReadResponse::decode(const json::ObjectReader& in) {
    // Here nullable must stay paired with setNullable in encode. The field has the same C++ type
    // as the optional updatedAt of DocEditBaseResponse, so the compiler would not notice a mix-up.
    return DocReadResponse{
        in.required<S>("docId"),  in.required<S>("spaceId"),   in.required<S>("title"),
        in.nullable<S>("updatedAt"), in.required<I>("contentRev"), in.required<S>("markdown"),
    };
}

void DocReadResponse::encode(json::ObjectWriter& out) const {
    out.set("docId", docId);
    out.set("spaceId", spaceId);
    out.set("title", title);
    out.setNullable("updatedAt", updatedAt);
    out.set("contentRev", contentRev);
    out.set("markdown", markdown);
}

DocEditBaseResponse DocEditBaseResponse::decode(const json::ObjectReader& in) {
    // Two revisions of the same type are read here, and contentRev comes first. The text key is
    // externalMarkdown, while the read answer and the save body use markdown.
    return DocEditBaseResponse{
        in.required<S>("docId"),
        in.required<S>("spaceId"),
        in.required<S>("title"),
        in.optional<S>("updatedAt"),
        in.required<I>("contentRev"),
        in.required<S>("externalMarkdown"),
        in.required<I>("baseContentRev"),
        in.required<S>("baseToken"),
    };
}

void DocEditBaseResponse::encode(json::ObjectWriter& out) const {
    out.set("docId", docId);
    out.set("spaceId", spaceId);
    out.set("title", title);
    out.setOptional("updatedAt", updatedAt);
    out.set("contentRev", contentRev);
    out.set("externalMarkdown", externalMarkdown);
    out.set("baseContentRev", baseContentRev);
    out.set("baseToken", baseToken);
}

DocExternalSaveRequest DocExternalSaveRequest::decode(const json::ObjectReader& in) {
    return DocExternalSaveRequest{
        in.required<S>("docId"),     in.required<S>("spaceId"),  in.required<I>("baseContentRev"),
        in.required<S>("baseToken"), in.required<S>("markdown"), in.required<S>("saveId"),
    };
}

void DocExternalSaveRequest::encode(json::ObjectWriter& out) const {
    out.set("docId", docId);
    out.set("spaceId", spaceId);
    out.set("baseContentRev", baseContentRev);
    out.set("baseToken", baseToken);
    out.set("markdown", markdown);
    out.set("saveId", saveId);
}

DocExternalSaveReceipt DocExternalSaveReceipt::decode(const json::ObjectReader& in) {
    // Nothing here ties the outcome to the optional fields. The two addresses share a type, so
    // their order decides which is which.
    return DocExternalSaveReceipt{
        in.required<S>("outcome"),         in.required<S>("docId"),
        in.optional<I>("seq"),             in.optional<S>("conflictCopyUrl"),
        in.optional<S>("originalDocUrl"),
    };
}

void DocExternalSaveReceipt::encode(json::ObjectWriter& out) const {
    out.set("outcome", outcome);
    out.set("docId", docId);
    out.setOptional("seq", seq);
    out.setOptional("conflictCopyUrl", conflictCopyUrl);
    out.setOptional("originalDocUrl", originalDocUrl);
}

}  // namespace OrvContract
