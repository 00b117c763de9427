// The log category of document editing ("document-edit"). No base token, Markdown or save body is
// ever written to it.
#pragma once

#include "platform/Log.h"

inline platform::Logger& documentEditLog() { return platform::Log::logger("document-edit"); }
