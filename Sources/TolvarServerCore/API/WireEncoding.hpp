#pragma once

#include "API/LibraryWireRecords.hpp"
#include "HTTP/PrivateAPIRecords.hpp"

#include <string>

// The large library replies written straight to text, byte for byte what the typed-reply writer makes
// of their JSON trees (sorted keys, "\/", absent members left out), without building the trees: a
// snapshot page of 1000 tracks or all albums of a library is written several times faster.
// Any thread: pure functions.
namespace tolvar::wire {

// Throws json::JsonError for text that is not UTF-8, as the typed-reply writer does.
std::string encode(const SnapshotResponse& response);
std::string encode(const EntityListResponse& response);

// Replies as the typed-reply writer makes them; a failure answers the internal error.
PrivateAPIResponse reply(int status, const SnapshotResponse& response);
PrivateAPIResponse reply(int status, const EntityListResponse& response);

} // namespace tolvar::wire
