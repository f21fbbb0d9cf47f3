/*
 * Gates changes to original files on a switch kept in the store and an explicit confirmation,
 * throwing a PolicyError for the first that fails. An authorization from authorize is later handed
 * to require, which reads the switch again, so one issued before the switch went off no longer
 * passes.
 */
#include "Media/OriginalFileWritePolicy.hpp"

#include <utility>

namespace tolvar {

const char* OriginalFileWritePolicy::PolicyError::describe(Code code) noexcept {
    switch (code) {
    case Code::disabled: return "Original file modifications are disabled by the Server administrator.";
    case Code::confirmationRequired: return "This original file modification requires explicit confirmation.";
    }
    // Reached only by a value outside the enum; std::runtime_error needs a non-null string.
    return "";
}

OriginalFileWritePolicy::OriginalFileWritePolicy(std::shared_ptr<SQLiteLibraryStore> store)
    : store_(std::move(store)) {}

bool OriginalFileWritePolicy::isEnabled() { return store_->originalFileWritesEnabled(); }

void OriginalFileWritePolicy::setEnabled(bool enabled) { store_->setOriginalFileWritesEnabled(enabled); }

OriginalFileWriteAuthorization OriginalFileWritePolicy::authorize(bool confirmed) {
    if (!isEnabled()) throw PolicyError::disabled();
    if (!confirmed) throw PolicyError::confirmationRequired();
    return OriginalFileWriteAuthorization();
}

void OriginalFileWritePolicy::require(const std::optional<OriginalFileWriteAuthorization>& authorization) {
    if (!isEnabled()) throw PolicyError::disabled();
    if (!authorization) throw PolicyError::confirmationRequired();
}

} // namespace tolvar
