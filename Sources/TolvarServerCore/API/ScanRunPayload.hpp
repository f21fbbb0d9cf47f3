#pragma once

#include "Platform/Date.hpp"
#include "Platform/Json.hpp"
#include "Store/StoreRecords.hpp"

// The progress object of one scan run, shared by the library status and the diagnostics document.
// Any thread: a pure function.
namespace tolvar {

// The 17-key object with rate, progress and remaining time measured up to the run's finish, or up to
// `now` while it has none. Missing values are JSON null, never left out.
json::Json scanRunPayload(const ScanRunRecord& run, Date now);

} // namespace tolvar
