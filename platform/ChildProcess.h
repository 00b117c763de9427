// Starting another program beside this one: by an argument vector, never through a shell.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The first executable file named `program` in the folders of `searchPath` (the PATH form,
// folders separated by ':'); none when no folder has one. A name holding '/' is never looked up.
std::optional<std::filesystem::path> findProgram(std::string_view program, std::string_view searchPath);

// Starts arguments[0] (looked up on PATH unless it holds '/') with the rest as its arguments,
// "/dev/null" as its standard input, output and error, none of this process's other descriptors
// (the local API's sockets are not close-on-exec) and no blocked signals, so a program that
// outlives this one holds nothing of it. A thread of its own reaps the child and hands `ended`,
// when given, its exit status (-1 when it did not exit normally). False, with the reason in
// `failure`, when it could not be started.
bool startProcess(const std::vector<std::string>& arguments, std::function<void(int status)> ended,
                  std::string* failure = nullptr);

}  // namespace platform
