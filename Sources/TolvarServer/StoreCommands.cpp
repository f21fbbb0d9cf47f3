#include "Commands.hpp"
#include "TolvarServer.hpp"

#include "Platform/Date.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

// The one-shot commands that only need the library store.
namespace tolvar::commands {

std::shared_ptr<SQLiteLibraryStore> openLibraryStore(const std::string& databasePath,
                                                     MissingDatabase missing) {
    const auto url = std::filesystem::absolute(databasePath);
    // A mistyped path must not leave a new empty library (and its folders) behind a command that
    // only reads or revokes. A path that cannot be looked at is left to the open, which says why.
    std::error_code error;
    if (missing == MissingDatabase::refuse && !std::filesystem::exists(url, error) && !error)
        throw std::runtime_error("No library database at " + url.string());
    try {
        return std::make_shared<SQLiteLibraryStore>(url);
    } catch (const std::exception& failure) {
        throw std::runtime_error(SQLiteLibraryStore::openFailureDescription(url, failure));
    }
}

void requireItsFile(const SQLiteLibraryStore& store) {
    if (!store.namesItsFile())
        throw std::runtime_error("The library database at " + store.databaseURL().string() +
                                 " was replaced by another file while the command ran: its work went to "
                                 "the file that was there before");
}

void createAdmin(const std::string& databasePath, const std::string& label) {
    const auto store = openLibraryStore(databasePath, MissingDatabase::create);
    const auto credential = store->createLocalAdministrationCredential(label);
    requireItsFile(*store);
    printLine("Administration credential created for " + text::escapedControlCharacters(label) +
              ". Store these values securely; the token is shown only now.");
    printLine("clientID=" + credential.clientID.uuidString());
    printLine("token=" + credential.token);
    printLine("signingKey=" + credential.signingKey);
}

void listClients(const std::string& databasePath) {
    const auto store = openLibraryStore(databasePath, MissingDatabase::refuse);
    for (const auto& client : store->pairedClients()) {
        // The label comes from a paired device: it must not be able to start a line of its own.
        printLine(client.id.uuidString() + "\t" + text::escapedControlCharacters(client.label) +
                  "\tcreated=" + dates::iso8601Seconds(client.createdAt) +
                  "\tlastSeen=" + (client.lastSeenAt ? dates::iso8601Seconds(*client.lastSeenAt) : "never"));
    }
}

void revokeClient(const UUID& clientID, const std::string& databasePath) {
    const auto store = openLibraryStore(databasePath, MissingDatabase::refuse);
    if (!store->revokePairedClient(clientID)) throw CLIError(CLIError::Code::unknownClient);
    requireItsFile(*store);
    printLine("Revoked paired client " + clientID.uuidString());
}

void resetPairings(const std::string& databasePath) {
    const auto store = openLibraryStore(databasePath, MissingDatabase::refuse);
    store->resetPairings();
    requireItsFile(*store);
    printLine("All paired clients have been revoked.");
}

} // namespace tolvar::commands
