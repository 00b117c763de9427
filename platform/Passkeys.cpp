/*
 * Obtains a WebAuthn assertion from a security key through libfido2. assertion() opens the first
 * key listed, sets up the request, asks for a PIN if needed, blocks while the key works, and
 * copies the answer into plain strings before the library objects are freed. Failures leave it as
 * Error exceptions. While it runs, running_ points to a record on its stack, through which
 * cancel() on another thread sets a flag and interrupts the device; lock_ guards both. It is not
 * held during the PIN prompt or the blocking call, so cancel() can get through.
 */
#include "platform/Passkeys.h"

#include "platform/Base64.h"
#include "platform/Log.h"

#include <fido.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>

namespace platform {
namespace {

// Returns the text as a quoted JSON string. Bytes from 0x80 up are copied unchanged, so UTF-8
// stays as it is; c is unsigned so that they do not compare below 0x20.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20) {
                    static constexpr char digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(digits[c >> 4]);
                    out.push_back(digits[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

// libfido2 returns null for a field the key did not supply, and building a string from a null
// pointer is undefined, so null becomes an empty string.
std::string bytesOf(const unsigned char* data, std::size_t length) {
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

// Owns the device list and the opened device. The 16 here, in the free call and in the manifest
// call of assertion() is the same capacity and has to change in all three places.
struct Device {
    fido_dev_info_t* list = fido_dev_info_new(16);
    fido_dev_t* device = nullptr;
    ~Device() {
        if (device) {
            fido_dev_close(device);
            fido_dev_free(&device);
        }
        if (list) fido_dev_info_free(&list, 16);
    }
};

struct AssertBox {
    fido_assert_t* assert = fido_assert_new();
    ~AssertBox() {
        if (assert) fido_assert_free(&assert);
    }
};

// Turns a libfido2 code into an Error. Timeouts and a refusal on the key count as cancelled, so
// callers can treat them like a user who backed out.
Passkeys::Error errorOf(int code) {
    using Kind = Passkeys::Error::Kind;
    switch (code) {
        case FIDO_ERR_NO_CREDENTIALS:
            return {Kind::noCredential, "the security key has no passkey for this website"};
        case FIDO_ERR_ACTION_TIMEOUT:
        case FIDO_ERR_USER_ACTION_TIMEOUT:
        case FIDO_ERR_KEEPALIVE_CANCEL:
        case FIDO_ERR_OPERATION_DENIED:
            return {Kind::cancelled, "the security key was not touched"};
        default:
            return {Kind::other, std::string("the security key refused: ") + fido_strerr(code)};
    }
}

}  // namespace

// The text is assembled by hand so that its bytes are fixed: the key signs over a hash of exactly
// this string, and a verifier hashes the string it receives. Reordering or adding spaces changes
// what is signed.
std::string Passkeys::clientDataJSON(std::string_view challenge, std::string_view origin) {
    return "{\"type\":\"webauthn.get\",\"challenge\":" + jsonString(base64URLEncoded(challenge)) +
           ",\"origin\":" + jsonString(origin) + ",\"crossOrigin\":false}";
}

SecurityKeyPasskeys::SecurityKeyPasskeys(PinPrompt pinPrompt) : pinPrompt_(std::move(pinPrompt)) {
    static std::once_flag once;
    std::call_once(once, [] { fido_init(0); });
}

// The top three bits of the first byte give the CBOR type, 2 being a byte string, and the low five
// give the length or say how many length bytes follow. For 0x58 0x25 and 37 more bytes: 0x58 >> 5
// is 2, the low bits are 24, so one length byte follows, length is 37, header is 2, and 39 bytes
// in total match.
std::string SecurityKeyPasskeys::unwrapAuthenticatorData(std::string_view data) {
    if (data.empty()) return std::string(data);
    const auto first = static_cast<unsigned char>(data[0]);
    if ((first >> 5) != 2) return std::string(data);  // not a CBOR byte string
    std::size_t header = 1;
    std::size_t length = first & 0x1F;
    if (length >= 24) {
        // Codes 24, 25 and 26 mean 1, 2 and 4 big-endian length bytes. Larger codes are not
        // unwrapped. With 0x59 0x01 0x00 the loop gives 1 << 8 | 0, which is 256.
        const std::size_t extra = length == 24 ? 1 : length == 25 ? 2 : length == 26 ? 4 : 0;
        if (extra == 0 || data.size() < 1 + extra) return std::string(data);
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(data[1 + i]);
        header += extra;
    }
    // Plain authenticator data starts with a hash, whose first byte may look like a byte-string
    // header. 37 plain bytes starting with 0x45 would announce 5, and 1 + 5 is not 37, so they
    // come back unchanged.
    if (data.size() != header + length) return std::string(data);
    return std::string(data.substr(header));
}

// The request in assertion(): its open device, once there is one, and whether it was cancelled.
struct SecurityKeyPasskeys::Running {
    fido_dev_t* device = nullptr;
    bool cancelled = false;
};

// The flag is set even when no device is open yet; assertion() looks at it before it publishes the
// device. Holding lock_ across fido_dev_cancel keeps the request from leaving running_, and so
// from closing the device, meanwhile.
void SecurityKeyPasskeys::cancel() {
    std::lock_guard guard(lock_);
    if (!running_) return;
    running_->cancelled = true;
    if (running_->device) fido_dev_cancel(running_->device);
}

Passkeys::Assertion SecurityKeyPasskeys::assertion(const Request& request) {
    Running running;
    {
        std::lock_guard guard(lock_);
        running_ = &running;
    }
    // The device is closed after this request leaves running_, so cancel() never reaches a
    // closed device.
    Device device;
    // Clears running_ on every way out, including the throws below, before the record it points to
    // goes out of scope.
    struct Leave {
        SecurityKeyPasskeys& keys;
        ~Leave() {
            std::lock_guard guard(keys.lock_);
            keys.running_ = nullptr;
        }
    } leave{*this};
    auto cancelledNow = [&] {
        std::lock_guard guard(lock_);
        return running.cancelled;
    };
    std::size_t found = 0;
    if (!device.list || fido_dev_info_manifest(device.list, 16, &found) != FIDO_OK || found == 0)
        throw Error(Error::Kind::noDevice, "no security key found");
    const fido_dev_info_t* info = fido_dev_info_ptr(device.list, 0);
    device.device = fido_dev_new();
    if (!device.device || fido_dev_open(device.device, fido_dev_info_path(info)) != FIDO_OK)
        throw Error(Error::Kind::noDevice, "the security key could not be opened");
    {
        std::lock_guard guard(lock_);
        // Testing the flag and publishing the device under one lock leaves no gap: a cancel before
        // this is seen here, a later one finds the device. The throw releases the guard before
        // Leave locks again.
        if (running.cancelled) throw Error(Error::Kind::cancelled, "the passkey request was cancelled");
        running.device = device.device;
    }

    Assertion result;
    // The same string is handed to libfido2, which hashes it, and returned to the caller, so it
    // must not change after this.
    result.clientDataJSON = clientDataJSON(request.challenge, request.origin);
    AssertBox box;
    if (!box.assert || fido_assert_set_rp(box.assert, request.relyingParty.c_str()) != FIDO_OK ||
        fido_assert_set_clientdata(box.assert, reinterpret_cast<const unsigned char*>(result.clientDataJSON.data()),
                                   result.clientDataJSON.size()) != FIDO_OK)
        throw Error(Error::Kind::other, "cannot prepare the security key request");
    for (const auto& id : request.allowedCredentialIDs)
        fido_assert_allow_cred(box.assert, reinterpret_cast<const unsigned char*>(id.data()), id.size());
    fido_assert_set_up(box.assert, FIDO_OPT_TRUE);
    // Only required demands verification from the key through this option. For preferred it is
    // left out, and verification happens through the PIN below if the key has one set; discouraged
    // does not ask for a PIN.
    fido_assert_set_uv(box.assert, request.userVerification == UserVerification::required ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);

    std::optional<std::string> pin;
    if (request.userVerification != UserVerification::discouraged && fido_dev_has_pin(device.device)) {
        // A missing prompt function counts the same as a user who gives no PIN.
        pin = pinPrompt_ ? pinPrompt_() : std::nullopt;
        if (!pin) throw Error(Error::Kind::cancelled, "no PIN was given");
    }
    // The prompt may have been open for a long time, so a cancel that came in meanwhile is
    // honoured before the key starts to wait for a touch.
    if (cancelledNow()) throw Error(Error::Kind::cancelled, "the passkey request was cancelled");
    const int code = fido_dev_get_assert(device.device, box.assert, pin ? pin->c_str() : nullptr);
    if (pin) OPENSSL_cleanse(pin->data(), pin->size());
    // Tested before the code, because an interrupted call returns an error that errorOf would
    // report as an untouched key. A success that arrives together with a cancel is dropped too.
    if (cancelledNow()) throw Error(Error::Kind::cancelled, "the passkey request was cancelled");
    if (code != FIDO_OK) throw errorOf(code);
    if (fido_assert_count(box.assert) < 1) throw Error(Error::Kind::noCredential, "the security key gave no assertion");

    // Only the first assertion is used, even if the key returned several.
    result.credentialID = bytesOf(fido_assert_id_ptr(box.assert, 0), fido_assert_id_len(box.assert, 0));
    result.authenticatorData = unwrapAuthenticatorData(
        bytesOf(fido_assert_authdata_ptr(box.assert, 0), fido_assert_authdata_len(box.assert, 0)));
    result.signature = bytesOf(fido_assert_sig_ptr(box.assert, 0), fido_assert_sig_len(box.assert, 0));
    result.userID = bytesOf(fido_assert_user_id_ptr(box.assert, 0), fido_assert_user_id_len(box.assert, 0));
    result.crossPlatform = true;
    return result;
}

}  // namespace platform
