#pragma once

#include <stdexcept>
#include <string>

namespace tolvar {

// The library store's one error type; `what()` is the fixed description of its case.
// Any thread (plain value).
class StoreError : public std::runtime_error {
public:
    enum class Code {
        openFailed,
        sqlite,
        corruptRow,
        invalidScanRoots,
        invalidEndpoint,
        administrationClientConflict
    };

    // The database file could not be opened; carries the file's path and, apart from the fixed
    // description, why (the system's or SQLite's reason; empty when unknown).
    static StoreError openFailed(const std::string& path, std::string reason = {}) {
        StoreError error(Code::openFailed, path);
        error.reason_ = std::move(reason);
        return error;
    }
    // An SQLite call failed; carries SQLite's message ("Unknown SQLite error" when there is none).
    static StoreError sqlite(const std::string& message) { return StoreError(Code::sqlite, message); }
    static StoreError corruptRow() { return StoreError(Code::corruptRow, {}); }
    static StoreError invalidScanRoots() { return StoreError(Code::invalidScanRoots, {}); }
    static StoreError invalidEndpoint() { return StoreError(Code::invalidEndpoint, {}); }
    // A paired client would replace an administration credential (same identifier or token).
    static StoreError administrationClientConflict() {
        return StoreError(Code::administrationClientConflict, {});
    }

    Code code() const noexcept { return code_; }
    // The path of openFailed or the SQLite message of sqlite; empty for the other cases.
    const std::string& payload() const noexcept { return payload_; }
    // Why an open failed, for the lines that report it; not part of the description.
    const std::string& reason() const noexcept { return reason_; }

    friend bool operator==(const StoreError& a, const StoreError& b) {
        return a.code_ == b.code_ && a.payload_ == b.payload_;
    }

private:
    StoreError(Code code, std::string payload)
        : std::runtime_error(describe(code, payload)), code_(code), payload_(std::move(payload)) {}

    static std::string describe(Code code, const std::string& payload) {
        switch (code) {
        case Code::openFailed: return "Unable to open index database: " + payload;
        case Code::sqlite: return "SQLite error: " + payload;
        case Code::corruptRow: return "SQLite index contains an invalid row.";
        case Code::invalidScanRoots: return "A scan commit must be scoped to exactly one library root.";
        case Code::invalidEndpoint:
            return "The Server endpoint does not satisfy the configured security contract.";
        case Code::administrationClientConflict:
            return "The client identifier belongs to an administration credential.";
        }
        return {};
    }

    Code code_;
    std::string payload_;
    std::string reason_;
};

} // namespace tolvar
