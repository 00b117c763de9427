// Every route of the local API in registration order: the five account operations, then the
// thirty File Provider operations. The server registers them from these lists; the extension's
// connection finds each route's path and method on the parameter type.
#pragma once

#include "Common/AccountService.h"
#include "Common/DomainService.h"
#include "Common/JSONParameter.h"
#include "Common/OrvDocument.h"
#include "Common/OrvUpload.h"

using AccountRoutes = RouteList<AccountService::InfoParameter, AccountService::ListAccountParameter,
                                AccountService::CreateAccountParameter, AccountService::RemoveAccountParameter,
                                AccountService::ResetSyncAnchorParameter>;

using DomainRoutes = RouteList<
    DomainService::ListFolderParameter, DomainService::CreateParameter, OrvUploadBridgeParameter,
    OrvDocumentSaveParameter, OrvDocumentCreateParameter, DomainService::ModifyContentsParameter,
    DomainService::FetchItemContentStorageTypeParameter, DomainService::ReportRemoteFetchParameter,
    DomainService::FetchItemParameter, DomainService::LatestRankParameter, DomainService::DeleteItemParameter,
    DomainService::DownloadItemParameter, DomainService::ModifyMetadataParameter,
    DomainService::FetchThumbnailParameter, DomainService::UpdateThumbnailParameter,
    DomainService::ListChangesParameter, DomainService::MarkParameter, DomainService::TrashItemParameter,
    DomainService::PutBackParameter, DomainService::ConflictVersionsParameter,
    DomainService::ResolveConflictVersionsParameter, DomainService::CreateConflictParameter,
    DomainService::PingLockParameter, DomainService::RemoveLockParameter, DomainService::ForceLockParameter,
    DomainService::PushRegistrationParameter, DomainService::SimulateErrorParameter,
    DomainService::SimulateErrorListParameter, DomainService::ListLocksParameter,
    DomainService::OpenOnWebParameter>;

static_assert(AccountRoutes::size == 5);
static_assert(DomainRoutes::size == 30);
