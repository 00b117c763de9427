// The JSON text of document editing's stored and sent records, as the service's own encoder writes
// it: compact, object keys in sorted order at every level, "/" written "\/", and control characters
// as \b, \f, \n, \r, \t or \u00xx (lower-case hexadecimal). Everything else, non-ASCII text
// included, is written as itself. The save body, the request digest and the journal file are this
// text, so their bytes (and digests) are stable across machines.
#pragma once

#include "Common/Json.h"

#include <string>

struct OrvDocumentSaveReceipt;

namespace orvdocjson {

// Throws json::EncodeError for invalid UTF-8 and numbers that are not integers.
std::string write(const json::Json& value);

// A receipt as the journal keeps it: its fields by name, absent ones left out.
json::Json receiptObject(const OrvDocumentSaveReceipt& receipt);

}  // namespace orvdocjson
