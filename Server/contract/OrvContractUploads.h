// Request bodies and answers of the service's upload routes: the single upload address and the
// multipart create, sign-parts, list-parts, complete, abort and recover steps. Request bodies are
// written with json::encode (compact, keys sorted at every level).
#pragma once

#include "Common/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OrvContract {

// POST "/api/storage/upload-url".
struct StorageUploadURLRequest {
    // The four text fields start empty and nothing in the type checks them, so whoever builds the
    // request must fill them in before encoding.
    std::string bucket;
    std::string path;
    std::string contentType;
    std::string spaceId;
    // Sixty-four bits wide, since a 32-bit count would stop at 2147483647. The default 0 cannot be
    // told from the size of an empty file, so the caller has to set it.
    std::int64_t fileSize = 0;

    // Static, so reading a body yields a new value instead of overwriting fields of an existing
    // one. The other records here follow the same pattern.
    static StorageUploadURLRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    // Defaulted, so it compares every field, and a field added later joins the comparison by
    // itself.
    friend bool operator==(const StorageUploadURLRequest&, const StorageUploadURLRequest&) = default;
};

// Answer to StorageUploadURLRequest: one address and no upload identifier, so the multipart steps,
// which all need one after create, do not apply to it.
struct UploadUrlResponse {
    std::string uploadUrl;

    static UploadUrlResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const UploadUrlResponse&, const UploadUrlResponse&) = default;
};

// POST "/api/storage/multipart/create".
struct MultipartCreateRequest {
    std::string bucket;
    std::string path;
    std::string contentType;
    // Parts are numbered from 1, so a count of 3 stands for parts 1, 2 and 3, found at elements 0,
    // 1 and 2 of the answer's partUrls.
    std::int64_t partCount = 0;
    std::string spaceId;
    std::int64_t fileSize = 0;

    static MultipartCreateRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartCreateRequest&, const MultipartCreateRequest&) = default;
};

// Answer to the create step. The sign, list, complete, abort and recover requests each carry an
// uploadId, so the client has to keep this one until the upload has ended.
struct MultipartCreateResponse {
    std::string uploadId;
    std::vector<std::string> partUrls;  // element i is the address of part i + 1

    static MultipartCreateResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartCreateResponse&, const MultipartCreateResponse&) = default;
};

// An address together with its part number. In the create answer the position gives the number; a
// signing request may name just parts 7 and 3, so here each entry has to say which part it belongs
// to.
struct SignedPart {
    // 0 means not set, because real parts count from 1.
    std::int64_t partNumber = 0;
    std::string url;

    static SignedPart decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const SignedPart&, const SignedPart&) = default;
};

// POST "/api/storage/multipart/sign-parts". Part numbers keep the caller's order.
struct MultipartSignPartsRequest {
    std::string bucket;
    std::string path;
    std::string uploadId;
    // Part numbers, not indices: element 0 of the create answer's partUrls corresponds to a 1 in
    // this list.
    std::vector<std::int64_t> partNumbers;
    std::string spaceId;

    static MultipartSignPartsRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartSignPartsRequest&, const MultipartSignPartsRequest&) = default;
};

// The field shares its name with the create answer's partUrls, but its elements are objects
// instead of plain strings, so the two answers are not interchangeable.
struct MultipartSignPartsResponse {
    std::vector<SignedPart> partUrls;

    static MultipartSignPartsResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartSignPartsResponse&, const MultipartSignPartsResponse&) = default;
};

// A part the storage holds.
struct UploadedPart {
    std::int64_t partNumber = 0;
    // The complete request wants this tag again, as PartsItem::ETag, so a client that resumes from
    // a listing has to carry it over unchanged.
    std::string etag;
    std::int64_t size = 0;

    static UploadedPart decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

// POST "/api/storage/multipart/list-parts".
struct MultipartListPartsRequest {
    std::string bucket;
    std::string path;
    std::string uploadId;
    std::string spaceId;

    static MultipartListPartsRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartListPartsRequest&, const MultipartListPartsRequest&) = default;
};

struct MultipartListPartsResponse {
    std::vector<UploadedPart> parts;

    static MultipartListPartsResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    // Vector equality depends on order: a listing of parts 1, 2 differs from one of parts 2, 1.
    friend bool operator==(const MultipartListPartsResponse&, const MultipartListPartsResponse&) = default;
};

// POST "/api/storage/multipart/complete".
struct MultipartCompleteRequest {
    // One completed part; the keys are "ETag" and "PartNumber" with capitals.
    struct PartsItem {
        // The member names follow the capitals of the keys. An UploadedPart therefore does not
        // convert by itself: tag and number are copied field by field, and its size is left
        // behind.
        std::string ETag;
        std::int64_t PartNumber = 0;

        static PartsItem decode(const json::ObjectReader& in);
        void encode(json::ObjectWriter& out) const;
        friend bool operator==(const PartsItem&, const PartsItem&) = default;
    };

    std::string bucket;
    std::string path;
    std::string uploadId;
    std::vector<PartsItem> parts;
    std::string spaceId;
    // Optional, unlike fileSize in the create and recover requests. An empty value means no size
    // is given, which also compares unequal to a given 0.
    std::optional<std::int64_t> fileSize;

    static MultipartCompleteRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartCompleteRequest&, const MultipartCompleteRequest&) = default;
};

// DELETE "/api/storage/multipart/complete".
struct MultipartAbortRequest {
    std::string bucket;
    std::string path;
    // Names the upload to abandon. Complete and abort share one route and differ in the HTTP
    // method, so this body sent with POST would address the complete step instead.
    std::string uploadId;
    std::string spaceId;

    static MultipartAbortRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartAbortRequest&, const MultipartAbortRequest&) = default;
};

struct MultipartSuccessResponse {
    // Starts false, so an answer that was never filled in does not pass for a success.
    bool success = false;

    static MultipartSuccessResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartSuccessResponse&, const MultipartSuccessResponse&) = default;
};

// POST "/api/storage/multipart/recover".
struct MultipartRecoverRequest {
    std::string bucket;
    std::string path;
    std::string uploadId;
    std::string spaceId;
    std::int64_t fileSize = 0;
    // Full UploadedPart entries, each with its size, where the complete step sends tag and number
    // alone.
    std::vector<UploadedPart> parts;

    static MultipartRecoverRequest decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartRecoverRequest&, const MultipartRecoverRequest&) = default;
};

// The recover answer's shape. The multipart client reads that answer more strictly itself.
struct MultipartRecoverResponse {
    // Starts false, so a default-constructed answer never reports a finished upload.
    bool completed = false;

    static MultipartRecoverResponse decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const MultipartRecoverResponse&, const MultipartRecoverResponse&) = default;
};

}  // namespace OrvContract
