#pragma once

#include "AdminPage.hpp"

namespace tolvar {

// The paired music devices, each with its revocation.
// Main thread.
class DevicesPage final : public AdminPage {
public:
    using AdminPage::AdminPage;

    void render() override;
    void revoke(const PairedClient& client);
};

} // namespace tolvar
