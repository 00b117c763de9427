/*
 * Starts the server and the emulator as child processes, learns from their printed lines how to
 * reach them, and gives tests HTTPS and text helpers. A start launches the process, waits for its
 * "serving on" line and cuts the port or origin out of it, so those values are meaningful only
 * after a start succeeded. Stopping drops the process object whatever the exit code, which makes a
 * second stop a harmless success. Failures travel back as assertion results carrying the output,
 * so the calling test decides whether to go on.
 */
#include "tests/e2e/EndToEnd.h"

#include "tests/support/OrvctlListing.h"

#include <curl/curl.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace e2e {

using namespace std::chrono_literals;

namespace {

// Drops leading spaces but trailing whitespace of every kind, so " abc \r\n" becomes "abc". Text
// of spaces alone becomes empty, since erasing up to npos removes it all.
std::string trimmed(std::string text) {
    text.erase(0, text.find_first_not_of(' '));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// libcurl may call this several times for one response, so it appends. Returning a number other
// than the bytes offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

::testing::AssertionResult Engine::start(const std::filesystem::path& container, const std::string& port) {
    process_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{ORVALE_SERVER_BIN, "--container", container.string(), "--port", port});
    auto line = process_->waitForLine("serving on", 60s);
    if (!line) {
        // What the engine logged and where it waits tell a slow start from a hung one.
        std::string log = readFile(container / "orvale-drive.log");
        // Keeps the failure message readable: of a 6500-byte log the first 500 bytes are dropped,
        // as the end shows where the start got stuck.
        if (log.size() > 6000) log = "…" + log.substr(log.size() - 6000);
        return ::testing::AssertionFailure() << "the engine did not start; output: " << process_->output()
                                             << "\nthe end of its log:\n" << log << "\n" << stacks();
    }
    port_ = numberAfter(*line, "127.0.0.1:");
    // process_ stays set after a failed start, so running() is true and stop() still has a process
    // to end.
    if (port_.empty()) return ::testing::AssertionFailure() << "no port in: " << *line;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Engine::stop(std::chrono::milliseconds deadline) {
    if (!process_) return ::testing::AssertionSuccess();
    const auto code = process_->stop(SIGTERM, deadline);
    // The output is read before the reset, because the process object that holds it goes away
    // there.
    const auto output = process_->output();
    process_.reset();
    // An empty code and a nonzero one both fail; the empty one is shown as -1.
    if (code != std::optional<int>(0))
        return ::testing::AssertionFailure() << "the engine did not exit cleanly (" << (code ? *code : -1)
                                             << "); output: " << output;
    return ::testing::AssertionSuccess();
}

std::string Engine::stacks() const {
    // Without a live process or gdb the result is empty, so a failure message can append it
    // unconditionally.
    if (!process_ || process_->pid() < 0 || !std::filesystem::exists("/usr/bin/gdb")) return {};
    auto result = testsupport::run({"/usr/bin/gdb", "-p", std::to_string(process_->pid()), "-batch", "-nx", "-ex",
                                    "thread apply all bt"},
                                   60s);
    return result.out;
}

::testing::AssertionResult Engine::kill() {
    if (!process_) return ::testing::AssertionSuccess();
    const auto code = process_->stop(SIGKILL, 30s);
    process_.reset();
    // A killed process cannot exit cleanly, so the code's value is ignored and only its absence
    // after 30 seconds counts as failure.
    if (!code) return ::testing::AssertionFailure() << "the engine did not end after SIGKILL";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Emulator::start(const testsupport::TestCertificates& certificates,
                                           const std::filesystem::path& configContainer,
                                           const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv{ORVALE_EMULATOR_BIN, "--fixture",
                                  fixture_.empty() ? std::string(ORVALE_DEMO_FIXTURE) : fixture_.string(), "--port", "0", "--tls-cert",
                                  certificates.loopback().certificate.string(), "--tls-key",
                                  certificates.loopback().key.string(), "--write-config", configContainer.string()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<testsupport::Process>(argv);
    auto line = process_->waitForLine("serving on", 60s);
    if (!line) return ::testing::AssertionFailure() << "the emulator did not start: " << process_->output();
    origin_ = trimmed(line->substr(line->find("https://")));
    auto keyLine = process_->waitForLine("control key:", 10s);
    if (!keyLine) return ::testing::AssertionFailure() << "the emulator printed no control key: " << process_->output();
    // 12 is the length of "control key:", so "control key: abc" leaves " abc", which is then
    // trimmed to "abc".
    controlKey_ = trimmed(keyLine->substr(keyLine->find("control key:") + 12));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Emulator::stop() {
    if (!process_) return ::testing::AssertionSuccess();
    const auto code = process_->stop(SIGTERM, 30s);
    process_.reset();
    if (code != std::optional<int>(0))
        return ::testing::AssertionFailure() << "the emulator did not exit cleanly (" << (code ? *code : -1) << ")";
    return ::testing::AssertionSuccess();
}

Reply request(const std::string& url, const std::filesystem::path& ca, const std::vector<std::string>& headers,
              const std::string* body, const std::string& method) {
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    // libcurl does not copy this list, so it is freed only after the transfer.
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    Reply reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Setting the fields turns the request into a POST. The length is taken up to the first NUL
    // byte, so the body must be text.
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    // Replaces only the verb, so a PATCH still sends the body set above.
    if (!method.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // An HTTP error such as 404 is still CURLE_OK and reports its status. When the transfer itself
    // fails, status stays 0, though body may hold what arrived before.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

std::string untilAccepted(const std::function<testsupport::RunResult()>& attempt,
                          const std::function<bool(const std::string&)>& accept, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string out;
    for (;;) {
        auto result = attempt();
        out = result.out + result.err;
        if (result.exitCode == 0 && accept(out)) return out;
        // Checked after the attempt, so at least one always runs and a slow one may overrun the
        // deadline. The output returned here was not accepted, and callers must check it
        // themselves.
        if (std::chrono::steady_clock::now() > until) return out;
        std::this_thread::sleep_for(200ms);  // a poll interval, not a synchronisation
    }
}

std::string numberAfter(const std::string& text, const std::string& marker) {
    auto at = text.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    // Without a later non-digit the number runs to the end of the text; a marker followed directly
    // by another character gives an empty string.
    auto end = text.find_first_not_of("0123456789", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string idOf(const std::string& listing, const std::string& name) {
    if (auto id = testsupport::listedItem(listing, name)) return *id;
    // This marks the test failed without ending it, so the caller continues with "0".
    ADD_FAILURE() << name << " is not listed in:\n" << listing;
    return "0";
}

// The first match wins, so the fragment should be unique: "42  Spring Album" gives "42". A
// matching line without a space is returned whole.
std::string idContaining(const std::string& listing, const std::string& fragment) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        if (line.find(fragment) != std::string::npos) return line.substr(0, line.find(' '));
    return "0";
}

// A file that cannot be opened reads as empty, which lets Engine::start() quote a log that may not
// exist yet.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace e2e
