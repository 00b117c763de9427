/*
 * Maps the bodies and answers of single and multipart uploads between JSON and records. The
 * multipart records share a thread: the create answer yields an uploadId, and the sign, list,
 * complete, abort and recover requests each carry one along with bucket, path and spaceId. Values
 * are placed by position, and their order differs from request to request, so a list from one
 * decode must not be pasted into another. Parts appear in three shapes, for signing, for listing
 * and for completing, and their keys differ.
 */
#include "Server/contract/OrvContractUploads.h"

namespace OrvContract {

using S = std::string;
using I = std::int64_t;

StorageUploadURLRequest StorageUploadURLRequest::decode(const json::ObjectReader& in) {
    // Four strings stand in a row before the size, so swapping two of them compiles and would, for
    // instance, put the path in the bucket field.
    return StorageUploadURLRequest{in.required<S>("bucket"), in.required<S>("path"), in.required<S>("contentType"),
                                   in.required<S>("spaceId"), in.required<I>("fileSize")};
}
void StorageUploadURLRequest::encode(json::ObjectWriter& out) const {
    out.set("bucket", bucket);
    out.set("path", path);
    out.set("contentType", contentType);
    out.set("spaceId", spaceId);
    out.set("fileSize", fileSize);
}

UploadUrlResponse UploadUrlResponse::decode(const json::ObjectReader& in) {
    return UploadUrlResponse{in.required<S>("uploadUrl")};
}
void UploadUrlResponse::encode(json::ObjectWriter& out) const { out.set("uploadUrl", uploadUrl); }

MultipartCreateRequest MultipartCreateRequest::decode(const json::ObjectReader& in) {
    // The partCount sits between contentType and spaceId, unlike in the single upload request,
    // where spaceId directly follows contentType.
    return MultipartCreateRequest{in.required<S>("bucket"),  in.required<S>("path"),
                                  in.required<S>("contentType"), in.required<I>("partCount"),
                                  in.required<S>("spaceId"), in.required<I>("fileSize")};
}
void MultipartCreateRequest::encode(json::ObjectWriter& out) const {
    out.set("bucket", bucket);
    out.set("path", path);
    out.set("contentType", contentType);
    out.set("partCount", partCount);
    out.set("spaceId", spaceId);
    out.set("fileSize", fileSize);
}

MultipartCreateResponse MultipartCreateResponse::decode(const json::ObjectReader& in) {
    // These partUrls are bare strings with no part number attached, so the order of the list is
    // the only thing here that tells them apart. Keep that order when handling them.
    return MultipartCreateResponse{in.required<S>("uploadId"), in.required<std::vector<S>>("partUrls")};
}
void MultipartCreateResponse::encode(json::ObjectWriter& out) const {
    out.set("uploadId", uploadId);
    out.set("partUrls", partUrls);
}

SignedPart SignedPart::decode(const json::ObjectReader& in) {
    // The number travels with its address, so a signed part can be matched without relying on its
    // place in the list.
    return SignedPart{in.required<I>("partNumber"), in.required<S>("url")};
}
void SignedPart::encode(json::ObjectWriter& out) const {
    out.set("partNumber", partNumber);
    out.set("url", url);
}

MultipartSignPartsRequest MultipartSignPartsRequest::decode(const json::ObjectReader& in) {
    // The numbers name the parts to sign, so a request can cover a subset, such as 2 and 5.
    return MultipartSignPartsRequest{in.required<S>("bucket"), in.required<S>("path"), in.required<S>("uploadId"),
                                     in.required<std::vector<I>>("partNumbers"), in.required<S>("spaceId")};
}
void MultipartSignPartsRequest::encode(json::ObjectWriter& out) const {
    out.set("bucket", bucket);
    out.set("path", path);
    out.set("uploadId", uploadId);
    out.set("partNumbers", partNumbers);
    out.set("spaceId", spaceId);
}

MultipartSignPartsResponse MultipartSignPartsResponse::decode(const json::ObjectReader& in) {
    // The key is partUrls as in the create answer, but the elements are objects with partNumber
    // and url instead of plain strings. Reading one answer with the other's type would not fit.
    return MultipartSignPartsResponse{in.required<std::vector<SignedPart>>("partUrls")};
}
void MultipartSignPartsResponse::encode(json::ObjectWriter& out) const { out.set("partUrls", partUrls); }

UploadedPart UploadedPart::decode(const json::ObjectReader& in) {
    // The same record serves the list answer and the recover request, so a change to its keys
    // alters both.
    return UploadedPart{in.required<I>("partNumber"), in.required<S>("etag"), in.required<I>("size")};
}
void UploadedPart::encode(json::ObjectWriter& out) const {
    out.set("partNumber", partNumber);
    out.set("etag", etag);
    out.set("size", size);
}

MultipartListPartsRequest MultipartListPartsRequest::decode(const json::ObjectReader& in) {
    return MultipartListPartsRequest{in.required<S>("bucket"), in.required<S>("path"), in.required<S>("uploadId"),
                                     in.required<S>("spaceId")};
}
void MultipartListPartsRequest::encode(json::ObjectWriter& out) const {
    out.set("bucket", bucket);
    out.set("path", path);
    out.set("uploadId", uploadId);
    out.set("spaceId", spaceId);
}

MultipartListPartsResponse MultipartListPartsResponse::decode(const json::ObjectReader& in) {
    return MultipartListPartsResponse{in.required<std::vector<UploadedPart>>("parts")};
}
void MultipartListPartsResponse::encode(json::ObjectWriter& out) const { out.set("parts", parts); }

MultipartCompleteRequest::PartsItem MultipartCompleteRequest::PartsItem::decode(const json::ObjectReader& in) {
    // JSON keys are case-sensitive, and this item uses ETag and PartNumber where UploadedPart uses
    // etag and partNumber. The tag also comes first here. A listed part with partNumber 3, etag x
    // and size 10 becomes ETag x and PartNumber 3, with no size.
    return PartsItem{in.required<S>("ETag"), in.required<I>("PartNumber")};
}
void MultipartCompleteRequest::PartsItem::encode(json::ObjectWriter& out) const {
    out.set("ETag", ETag);
    out.set("PartNumber", PartNumber);
}

MultipartCompleteRequest MultipartCompleteRequest::decode(const json::ObjectReader& in) {
    // The fileSize is optional only in this request; the create and recover requests require it.
    // When absent it is left out by encode, not sent as 0.
    return MultipartCompleteRequest{in.required<S>("bucket"),
                                    in.required<S>("path"),
                                    in.required<S>("uploadId"),
                                    in.required<std::vector<PartsItem>>("parts"),
                                    in.required<S>("spaceId"),
                                    in.optional<I>("fileSize")};
}
void MultipartCompleteRequest::encode(json::ObjectWriter& out) const {
    out.set("bucket", bucket);
    out.set("path", path);
    out.set("uploadId", uploadId);
    out.set("parts", parts);
    out.set("spaceId", spaceId);
    out.setOptional("fileSize", fileSize);
}

MultipartAbortRequest MultipartAbortRequest::decode(const json::ObjectReader& in) {
    // The keys match those of MultipartListPartsRequest exactly, so the JSON alone does not tell a
    // list from an abort; only the C++ type does.
    return MultipartAbortRequest{in.required<S>("bucket"), in.required<S>("path"), in.required<S>("uploadId"),
                                 in.required<S>("spaceId")};
}
void MultipartAbortRequest::encode(json::ObjectWriter& out) const {
    out.set("bucket", bucket);
    out.set("path", path);
    out.set("uploadId", uploadId);
    out.set("spaceId", spaceId);
}

MultipartSuccessResponse MultipartSuccessResponse::decode(const json::ObjectReader& in) {
    // A false value decodes just as well as true, so a decoded answer does not by itself mean
    // success; the caller has to look at the flag.
    return MultipartSuccessResponse{in.required<bool>("success")};
}
void MultipartSuccessResponse::encode(json::ObjectWriter& out) const { out.set("success", success); }

MultipartRecoverRequest MultipartRecoverRequest::decode(const json::ObjectReader& in) {
    // The parts keep the UploadedPart shape with their sizes, so entries from a list answer fit
    // without conversion, unlike in the complete request. Here fileSize comes before parts.
    return MultipartRecoverRequest{in.required<S>("bucket"),   in.required<S>("path"),
                                   in.required<S>("uploadId"), in.required<S>("spaceId"),
                                   in.required<I>("fileSize"), in.required<std::vector<UploadedPart>>("parts")};
}
void MultipartRecoverRequest::encode(json::ObjectWriter& out) const {
    out.set("bucket", bucket);
    out.set("path", path);
    out.set("uploadId", uploadId);
    out.set("spaceId", spaceId);
    out.set("fileSize", fileSize);
    out.set("parts", parts);
}

MultipartRecoverResponse MultipartRecoverResponse::decode(const json::ObjectReader& in) {
    // The flag is named completed, not success, so this answer and MultipartSuccessResponse cannot
    // stand in for each other.
    return MultipartRecoverResponse{in.required<bool>("completed")};
}
void MultipartRecoverResponse::encode(json::ObjectWriter& out) const { out.set("completed", completed); }

}  // namespace OrvContract
