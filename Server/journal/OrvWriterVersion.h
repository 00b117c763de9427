// The text with which records written by this program name their writer: the version, a space and
// the build number in parentheses ("0.1.0 (512)"); "unknown" stands for a part the build did not
// set. Made once per process; never fails. Nothing reads it back.
#pragma once

#include <string>

const std::string& writerVersionStamp();
