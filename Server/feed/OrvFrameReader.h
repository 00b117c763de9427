// Reads one server frame from the pieces it arrived in without holding it twice. Each piece is let
// go of once parsed; a snapshot's rows are decoded one by one as they are read, never as a JSON
// tree of the whole snapshot; a delta's operations are held as records with their objects as
// text; an attachment page keeps at most the row limit of its rows; and of the other members only
// those the feed reads are kept. A frame of N bytes so costs, at its peak, its decoded rows or
// operations and the part of its N bytes not yet read, instead of the text, a tree of it and the
// rows at once.
//
// The text must be what json::parse accepts: one JSON value, valid UTF-8, no NUL byte, nested at
// most json::maxNestingDepth deep.
#pragma once

#include "Common/Json.h"
#include "Server/feed/OrvResumeCursor.h"
#include "Server/feed/OrvRowStore.h"
#include "Server/feed/SyncSocket.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>

struct OrvFrame {
    // The members of the frame the feed reads: every member holding a text, a number, a boolean
    // or null but "ops"; the object or array of "meta"; and "attachments" and "folders" cut
    // after the row limits (OrvContract::Sync::snapshotAttachmentBudget and
    // snapshotFolderBudget), or null when one of their elements is not an object. Other members
    // holding objects or arrays are left out.
    json::Json members = json::Json::object();

    // "ops", read as a delta's operations (see OrvResumeCursor::DeltaFrame): none when it is
    // missing or any of its operations is malformed.
    std::optional<OrvResumeCursor::HeldOps> ops;

    // "state", decoded while it was read (as a snapshot's; any frame may carry one).
    struct State {
        bool present = false;
        bool object = false;  // an object, given once
        // The first bucket, in bucket order, that is missing, not an array of objects, or given
        // twice; none when every bucket can be read.
        std::optional<std::string> invalidBucket;
        OrvRowStore::Decoded decoded;  // the rows of the buckets read
    } state;
};

class OrvFrameReader {
public:
    // Thrown by read when `abandoned` was set before the whole message was parsed.
    struct Abandoned : std::exception {
        const char* what() const noexcept override { return "frame abandoned"; }
    };

    // Parses `message`, letting go of each piece once parsed. The frame must be a JSON object;
    // throws json::DecodeError when it is not one, or not JSON as json::parse takes it. Before
    // each piece it reads `abandoned`, if given: once set (by a stop), the frame is left unread.
    static OrvFrame read(SyncSocket::Message message, const std::atomic<bool>* abandoned = nullptr);
    // Whether the message's bytes, across its pieces, are UTF-8 (a binary message is read as text
    // only when they are).
    static bool isUtf8(const SyncSocket::Message& message);
};
