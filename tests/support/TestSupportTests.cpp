// The shared test tools work as later tests rely on: certificates that a TLS client accepts only
// with the test authority and for the right host, passkey assertions that verify with the stored
// public key, and a WebSocket client that talks to a real server.

#include "tests/support/SoftwarePasskey.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WebSocketTestClient.h"
#include "tests/platform/TestFolder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::Blob;
using testsupport::SoftwarePasskey;
using testsupport::TestCertificates;
using testsupport::WebSocketTestClient;

// Checks a signature independently of SoftwarePasskey, starting from the base64url key a service
// would store. Undecodable text or a key that cannot be parsed counts as not verified.
bool verifies(const std::string& publicKeyBase64Url, const Blob& signedData, const Blob& signature) {
    auto der = testsupport::fromBase64Url(publicKeyBase64Url);
    if (!der) return false;
    // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char* p = der->data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), signedData.data(), signedData.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Rebuilds the signed message from the returned parts as a verifier would, then checks the
// signature and the JSON texts. Two assertions are made so that their counters can be compared.
TEST(SoftwarePasskey, SignsAssertionsThatVerifyWithItsPublicKey) {
    SoftwarePasskey passkey(Blob{'u', '1'});
    Blob challenge{1, 2, 3, 4, 5};
    auto first = passkey.assertion("app.orvale.io", challenge);
    auto second = passkey.assertion("app.orvale.io", challenge);

    Blob rpHash(SHA256_DIGEST_LENGTH);
    // The 13 is the length of "app.orvale.io" without its terminating zero; a changed name needs a
    // changed length.
    SHA256(reinterpret_cast<const unsigned char*>("app.orvale.io"), 13, rpHash.data());
    // 32 bytes of hash, 1 of flags and 4 of counter. The size is asserted with ASSERT because the
    // lines below index into the data.
    ASSERT_EQ(first.authenticatorData.size(), 37u);
    EXPECT_EQ(Blob(first.authenticatorData.begin(), first.authenticatorData.begin() + 32), rpHash);
    EXPECT_EQ(first.authenticatorData[32], 0x05);                  // user present and verified
    // Byte 36 is the lowest byte of the big-endian counter: 1 in the first assertion, 2 in the
    // second.
    EXPECT_EQ(first.authenticatorData[36] + 1, second.authenticatorData[36]);  // counter moves

    Blob signedData = first.authenticatorData;
    Blob clientHash(SHA256_DIGEST_LENGTH);
    SHA256(first.clientDataJSON.data(), first.clientDataJSON.size(), clientHash.data());
    signedData.insert(signedData.end(), clientHash.begin(), clientHash.end());
    EXPECT_TRUE(verifies(passkey.publicKeyBase64Url(), signedData, first.signature));
    // Flips one bit of the client data hash; the signature must then fail for the same key.
    signedData.back() ^= 1;
    EXPECT_FALSE(verifies(passkey.publicKeyBase64Url(), signedData, first.signature));
    EXPECT_FALSE(verifies(SoftwarePasskey().publicKeyBase64Url(), first.authenticatorData, first.signature));

    std::string clientData(first.clientDataJSON.begin(), first.clientDataJSON.end());
    EXPECT_NE(clientData.find("\"type\":\"webauthn.get\""), std::string::npos) << clientData;
    // The bytes 1 to 5 in base64url without padding; 5 bytes make 7 characters.
    EXPECT_NE(clientData.find("\"challenge\":\"AQIDBAU\""), std::string::npos) << clientData;
    EXPECT_NE(clientData.find("\"origin\":\"https://app.orvale.io\""), std::string::npos) << clientData;

    std::string credential = SoftwarePasskey::credentialJSON(first);
    EXPECT_NE(credential.find("\"rawId\":\"" + passkey.credentialIDBase64Url() + "\""), std::string::npos);
    // The user handle 'u', '1' is 0x75 0x31, which encodes to "dTE".
    EXPECT_NE(credential.find("\"userHandle\":\"dTE\""), std::string::npos) << credential;
}

TEST(SoftwarePasskey, Base64UrlRoundTripsAndRefusesStandardAlphabet) {
    // Chosen so that the first two 6-bit groups are 62 and 63, the two values where the alphabets
    // differ: '-' and '_' here, '+' and '/' in the standard one.
    Blob bytes{0xfb, 0xff, 0x00};
    EXPECT_EQ(platform::base64URLEncoded(bytes), "-_8A");
    EXPECT_EQ(testsupport::fromBase64Url("-_8A"), bytes);
    // Padding is optional for the reader, although the writer leaves it out.
    EXPECT_EQ(testsupport::fromBase64Url("AQ=="), Blob{1});
    EXPECT_EQ(testsupport::fromBase64Url("+/8A"), std::nullopt);
}

// A TLS WebSocket server on an ephemeral loopback port that echoes every message, serving the
// certificate it is given.
class EchoServer {
public:
    // Port 0 lets the system pick a free port. The socket listens before the thread starts, so a
    // client may connect as soon as the constructor returns; its connection waits in the queue
    // until serve() accepts it.
    explicit EchoServer(const testsupport::CertificateFiles& files) : tls_(asio::ssl::context::tls_server) {
        tls_.use_certificate_chain_file(files.certificate.string());
        tls_.use_private_key_file(files.key.string(), asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set before the wake-up connection, so serve() finds it set when accept returns.
    // The join comes before the members go away, since the thread uses them all along.
    ~EchoServer() {
        // A blocking accept does not notice a close from another thread: wake it with a connection.
        stopping_ = true;
        boost::system::error_code ignored;
        tcp::socket wake(ioc_);
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/echo"; }

private:
    // Serves one connection at a time on the server's thread; a second client waits until the
    // first one has ended.
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            // Also covers the connection made by the destructor, which is dropped without a
            // handshake.
            if (ec || stopping_) return;
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
            ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
            // A client that rejects the certificate ends up here; the server stays ready for the
            // next connection.
            if (ec) continue;
            ws.accept(ec);
            // A close from the client makes the read fail with an error code, which ends the loop
            // and leads back to accept.
            while (!ec) {
                // A new buffer for each message, so an echo does not repeat the earlier ones.
                beast::flat_buffer buffer;
                ws.read(buffer, ec);
                if (!ec) ws.write(buffer.data(), ec);
            }
        }
    }

    // Declared before `acceptor_`, which is built from it; members are made in this order and
    // destroyed in reverse.
    asio::io_context ioc_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_{ioc_};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// `folder_` comes first because `certificates_` writes into it, and it is removed after them. Each
// test gets a new fixture and so new authorities and keys.
class TestCertificatesTest : public ::testing::Test {
protected:
    platform::testing::TestFolder folder_;
    TestCertificates certificates_{folder_.path() / "tls"};
};

TEST_F(TestCertificatesTest, LoopbackLeafIsTrustedOnlyThroughTheTestAuthority) {
    EchoServer server(certificates_.loopback());
    {
        // The inner block ends this client before the second one connects, as the server handles
        // one connection at a time.
        WebSocketTestClient client(server.url(), {.caFile = certificates_.caFile()});
        client.send("hello");
        EXPECT_EQ(client.receive(), "hello");
        client.close();
        // 1000 is the WebSocket code for a normal close.
        EXPECT_EQ(client.waitForClose(), 1000);
    }
    try {
        WebSocketTestClient client(server.url(), {.caFile = certificates_.foreignCaFile()});
        FAIL() << "a foreign authority was accepted";
    } catch (const WebSocketTestClient::HandshakeError& e) {
        // Status 0 means that no HTTP answer came: the TLS handshake failed before the upgrade to
        // WebSocket.
        EXPECT_EQ(e.status, 0) << e.what();
    }
}

TEST_F(TestCertificatesTest, LeavesForOtherHostsOrAuthoritiesAreRefused) {
    // Each leaf is wrong in one respect: the first has the trusted authority but another host's
    // name, the second has the right names but a foreign authority.
    for (const auto* files : {&certificates_.otherHost(), &certificates_.foreignLoopback()}) {
        EchoServer server(*files);
        EXPECT_THROW(WebSocketTestClient(server.url(), {.caFile = certificates_.caFile()}),
                     WebSocketTestClient::HandshakeError)
            << files->certificate;
    }
    // The key file is readable and writable by its owner alone.
    EXPECT_EQ(platform::testing::modeOf(certificates_.loopback().key), 0600u);
}

TEST(WebSocketTestClient, ConnectionRefusedIsAHandshakeErrorWithoutStatus) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    // Binding first finds a port that was free; closing it again leaves nobody listening there, so
    // the connection is refused.
    acceptor.close();
    try {
        // The timeout bounds the test should the attempt hang instead of being refused.
        WebSocketTestClient client("ws://127.0.0.1:" + std::to_string(port) + "/", {.timeout = 2s});
        FAIL();
    } catch (const WebSocketTestClient::HandshakeError& e) {
        EXPECT_EQ(e.status, 0);
    }
}

}  // namespace
