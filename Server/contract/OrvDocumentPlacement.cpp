/*
 * Writes a placement's four JSON fields through an ObjectWriter, whose take() yields the finished
 * object.
 */
#include "Server/contract/OrvDocumentPlacement.h"

json::Json OrvDocumentPlacement::jsonObject() const {
    json::ObjectWriter out;
    out.set("scopeType", scopeType);
    out.setNullable("scopeId", scopeId);
    out.setNullable("folderId", folderId);
    out.set("isPrivate", isPrivate);
    return out.take();
}
