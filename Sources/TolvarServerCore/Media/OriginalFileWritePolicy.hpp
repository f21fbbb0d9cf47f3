#pragma once

#include "Store/SQLiteLibraryStore.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvar {

// Proof that a change to original files was explicitly confirmed. Only
// `OriginalFileWritePolicy::authorize` issues one.
// Any thread (plain value).
class OriginalFileWriteAuthorization {
    friend class OriginalFileWritePolicy;
    OriginalFileWriteAuthorization() = default;
};

// The one gate in front of every change to a user's music or artwork files: a write goes ahead only
// while the database switch is on and the caller holds an authorization. The switch is read anew at
// every check, so a change takes effect at once.
// Any thread that may use the store (no state of its own).
class OriginalFileWritePolicy final {
public:
    class PolicyError : public std::runtime_error {
    public:
        enum class Code { disabled, confirmationRequired };

        explicit PolicyError(Code code) : std::runtime_error(describe(code)), code_(code) {}
        static PolicyError disabled() { return PolicyError(Code::disabled); }
        static PolicyError confirmationRequired() { return PolicyError(Code::confirmationRequired); }

        Code code() const noexcept { return code_; }
        friend bool operator==(const PolicyError& a, const PolicyError& b) { return a.code_ == b.code_; }

    private:
        static const char* describe(Code code) noexcept;
        Code code_;
    };

    explicit OriginalFileWritePolicy(std::shared_ptr<SQLiteLibraryStore> store);

    const std::shared_ptr<SQLiteLibraryStore>& store() const noexcept { return store_; }

    // Throws StoreError.
    bool isEnabled();
    // Throws StoreError. A database without the settings row is left as it is.
    void setEnabled(bool enabled);
    // Throws PolicyError (disabled first, whatever `confirmed` says), StoreError.
    OriginalFileWriteAuthorization authorize(bool confirmed);
    // Throws PolicyError (disabled first, with or without an authorization), StoreError.
    void require(const std::optional<OriginalFileWriteAuthorization>& authorization);

private:
    std::shared_ptr<SQLiteLibraryStore> store_;
};

} // namespace tolvar

template <> struct std::hash<tolvar::OriginalFileWritePolicy::PolicyError> {
    std::size_t operator()(const tolvar::OriginalFileWritePolicy::PolicyError& error) const noexcept {
        return static_cast<std::size_t>(error.code());
    }
};
