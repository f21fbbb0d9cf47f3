/*
 * Checks that a policy allows changes to original files only while a switch in the database is on
 * and the caller has confirmed. The fixture puts the policy on a store over a temporary database
 * file, and the tests open that same file again, raw or through a second store, to change or read
 * the switch behind the policy's back. Policy refusals are turned into values by outcome, while
 * store errors pass through it.
 */
#include "Media/OriginalFileWritePolicy.hpp"
#include "Store/StoreTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using tolvar::testing::RawDatabase;
using tolvar::testing::TemporaryDirectory;
using PolicyCode = OriginalFileWritePolicy::PolicyError::Code;

namespace {

class OriginalFileWritePolicyTest : public ::testing::Test {
protected:
    TemporaryDirectory folder;
    std::filesystem::path file = folder / "index.sqlite";
    std::shared_ptr<SQLiteLibraryStore> store = std::make_shared<SQLiteLibraryStore>(file);
    OriginalFileWritePolicy policy{store};

    // An authorization issued while the switch was on; the switch is then restored.
    std::optional<OriginalFileWriteAuthorization> heldAuthorization() {
        // The old state is read first so the switch ends as it began. The authorization can thus
        // outlive the on state, which shows whether require looks at the switch again.
        const bool was = policy.isEnabled();
        policy.setEnabled(true);
        auto authorization = policy.authorize(true);
        policy.setEnabled(was);
        return authorization;
    }
};

// The outcome of a check: nullopt when it passes.
template <class Check> std::optional<PolicyCode> outcome(Check check) {
    // Only a policy refusal becomes a value; another exception, such as StoreError, escapes and
    // fails the test.
    try {
        check();
        return std::nullopt;
    } catch (const OriginalFileWritePolicy::PolicyError& error) {
        return error.code();
    }
}

} // namespace

TEST_F(OriginalFileWritePolicyTest, DecisionTableOnTheDatabaseSwitch) {
    // Issued once, before the first row, and reused for each: with 0 it is refused as disabled,
    // with 1 or 2 it passes.
    const auto authorization = heldAuthorization();
    // With 0, disabled comes before confirmationRequired even for an unconfirmed call. The row
    // with 2 shows that a nonzero value other than 1 also counts as on.
    const struct {
        int switchValue;
        bool enabled;
        std::optional<PolicyCode> authorizeUnconfirmed, authorizeConfirmed, requireWithout, requireWith;
    } cases[] = {
        {0, false, PolicyCode::disabled, PolicyCode::disabled, PolicyCode::disabled, PolicyCode::disabled},
        {1, true, PolicyCode::confirmationRequired, std::nullopt, PolicyCode::confirmationRequired,
         std::nullopt},
        {2, true, PolicyCode::confirmationRequired, std::nullopt, PolicyCode::confirmationRequired,
         std::nullopt},
    };
    RawDatabase db(file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switchValue);
        // Written by another connection: the policy must not cache the switch.
        db.exec("UPDATE server_security_settings SET original_file_writes_enabled = " +
                std::to_string(c.switchValue) + ";");
        EXPECT_EQ(policy.isEnabled(), c.enabled);
        EXPECT_EQ(outcome([&] { policy.authorize(false); }), c.authorizeUnconfirmed);
        EXPECT_EQ(outcome([&] { policy.authorize(true); }), c.authorizeConfirmed);
        EXPECT_EQ(outcome([&] { policy.require(std::nullopt); }), c.requireWithout);
        EXPECT_EQ(outcome([&] { policy.require(authorization); }), c.requireWith);
    }
}

TEST_F(OriginalFileWritePolicyTest, SwitchPersistsAndTurnsOffAgain) {
    EXPECT_FALSE(policy.isEnabled()); // a new database starts off
    policy.setEnabled(true);
    // A second store on the file must see the value, so it was written and not just held in
    // memory.
    EXPECT_TRUE(OriginalFileWritePolicy(std::make_shared<SQLiteLibraryStore>(file)).isEnabled());
    EXPECT_EQ(RawDatabase(file).query("SELECT original_file_writes_enabled FROM server_security_settings;"),
              "1");
    policy.setEnabled(false);
    // The argument is evaluated first: heldAuthorization turns the switch on, gets its
    // authorization and turns it off again, so require meets a confirmed authorization with the
    // switch off.
    EXPECT_EQ(outcome([&] { policy.require(heldAuthorization()); }), PolicyCode::disabled);
}

TEST_F(OriginalFileWritePolicyTest, MessagesAndStoreFailuresPassThrough) {
    EXPECT_STREQ(OriginalFileWritePolicy::PolicyError::disabled().what(),
                 "Original file modifications are disabled by the Server administrator.");
    EXPECT_STREQ(OriginalFileWritePolicy::PolicyError::confirmationRequired().what(),
                 "This original file modification requires explicit confirmation.");
    EXPECT_NE(OriginalFileWritePolicy::PolicyError::disabled(),
              OriginalFileWritePolicy::PolicyError::confirmationRequired());

    // Without the settings row there is no switch to read. Both checks must then report a corrupt
    // row and not take the lack for off; a PolicyError would escape the catch below and fail the
    // test.
    RawDatabase(file).exec("DELETE FROM server_security_settings;");
    EXPECT_NO_THROW(policy.setEnabled(true)); // nothing to update, no failure
    for (auto check : {std::function<void()>([&] { policy.require(std::nullopt); }),
                       std::function<void()>([&] { policy.authorize(true); })}) {
        try {
            check();
            ADD_FAILURE() << "expected a store failure";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.code(), StoreError::Code::corruptRow);
        }
    }
}
