// Upload plans of fixed ids, shared by the plan checks and the upload tests.
#pragma once

#include "Common/OrvUpload.h"

#include <cstdint>
#include <string>

namespace uploadtest {

inline const std::string kAccount = "0b7c2f1e-1111-4a4a-8b8b-000000000001";
inline const std::string kSpace = "0b7c2f1e-2222-4a4a-8b8b-000000000002";
inline const std::string kItem = "0b7c2f1e-3333-4a4a-8b8b-000000000003";
inline const std::string kAttachment = "0b7c2f1e-4444-4a4a-8b8b-000000000004";
inline const std::string kVersion = "0b7c2f1e-5555-4a4a-8b8b-000000000005";
inline const std::string kOther = "0b7c2f1e-6666-4a4a-8b8b-000000000006";
inline const std::string kDigest(64, 'a');
inline const std::string kOtherDigest(64, 'b');
constexpr std::int64_t MiB = 1024 * 1024;

// A new file of `size` bytes in parts of 5 MiB.
inline OrvMultipartPlan newFile(std::int64_t size = 10 * MiB) {
    OrvMultipartPlan plan;
    plan.ownerDomain = kAccount;
    plan.spaceId = kSpace;
    plan.itemId = kItem;
    plan.attachmentId = kAttachment;
    plan.size = size;
    plan.contentType = "application/pdf";
    plan.fileName = "a.pdf";
    plan.partSize = 5 * MiB;
    return plan;
}

inline OrvMultipartPlan saveOver(std::int64_t size = 10 * MiB) {
    auto plan = newFile(size);
    plan.fileName.reset();
    plan.versionId = kVersion;
    return plan;
}

}  // namespace uploadtest
