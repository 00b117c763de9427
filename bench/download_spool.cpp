// A file's download as the engine makes it: the service's answer taken piece by piece by the HTTP
// client's body sink and handed to a spool filler, whose thread takes its SHA-256 and writes the
// spool file meanwhile, then read back in the local API
// reply's 256 KiB pieces into the client's file; beside a bare libcurl GET of the same address
// written straight to a file (the floor). The "service" is a plain loopback server answering 256
// MiB from memory, so both sides move the same bytes over the same socket kind. Counters
// spooled_ms, bare_ms and ratio; peak memory stays that of a piece, whatever the size.
#include "Server/contract/OrvText.h"
#include "bench/BenchTiming.h"
#include "platform/HttpClient.h"
#include "platform/SpoolFile.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr std::size_t fileBytes = std::size_t{256} << 20;

// Answers every GET with the same bytes, one connection at a time.
class BodyServer {
public:
    explicit BodyServer(std::size_t size) : body_(size, '\0') {
        for (std::size_t i = 0; i < size; ++i) body_[i] = static_cast<char>(i * 131 % 251);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/object";
        thread_ = std::thread([this] { serve(); });
    }
    ~BodyServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    const std::string& url() const { return url_; }

private:
    void serve() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            char buffer[8192];
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                      "\r\nConnection: close\r\n\r\n";
            ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            for (std::size_t sent = 0; sent < body_.size();) {
                const auto n = ::send(connection, body_.data() + sent, body_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(connection);
        }
    }

    std::string body_;
    std::string url_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

size_t writeToFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, 1, size * count, static_cast<std::FILE*>(file));
}

void bareGet(const std::string& url, const std::filesystem::path& target) {
    std::FILE* out = std::fopen(target.c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::fclose(out);
    if (code != CURLE_OK) throw std::runtime_error("bare GET failed");
}

void spooledGet(const platform::HttpClient& client, const std::string& url, const std::filesystem::path& folder,
                const std::filesystem::path& target) {
    auto spool = platform::SpoolFile::create(folder);
    OrvText::Sha256 digest;
    platform::SpoolFiller filler(spool, [&digest](std::string_view block) { digest.update(block); });
    platform::HttpRequest request;
    request.url = url;
    request.maxBodyBytes = fileBytes;
    request.bodySink = [&](std::string_view piece) { filler.append(piece); };
    if (client.send(request).status != 200) throw std::runtime_error("spooled GET failed");
    filler.finish();
    benchmark::DoNotOptimize(digest.finalHex());
    std::FILE* out = std::fopen(target.c_str(), "wb");
    std::string piece(256u << 10, '\0');
    for (std::uint64_t at = 0; at < spool->size();) {
        const std::size_t read = spool->read(at, piece.data(), piece.size());
        std::fwrite(piece.data(), 1, read, out);
        at += read;
    }
    std::fclose(out);
}

void BM_DownloadSpooledBesideBareGet(benchmark::State& state) {
    BodyServer server(fileBytes);
    const auto folder = std::filesystem::temp_directory_path() / ("orvale-bench-download-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const platform::HttpClient client;
    bench::RatioToFloor ratio("spooled", "bare");
    for (auto _ : state) {
        const auto ours = bench::sampleOf([&] { spooledGet(client, server.url(), folder, folder / "spooled"); });
        const auto floor = bench::sampleOf([&] { bareGet(server.url(), folder / "bare"); });
        ratio.add(ours, floor);
    }
    ratio.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fileBytes));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DownloadSpooledBesideBareGet)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
