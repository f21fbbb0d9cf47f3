#include "Commands.hpp"
#include "TolvarServer.hpp"

#include "Platform/Date.hpp"
#include "Platform/Text.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <filesystem>

// The one-shot commands that only need the library store.
namespace tolvar::commands {

namespace {

// A database path from the command line; relative paths count from the working folder.
std::filesystem::path databaseURL(const std::string& path) { return std::filesystem::absolute(path); }

} // namespace

void createAdmin(const std::string& databasePath, const std::string& label) {
    SQLiteLibraryStore store(databaseURL(databasePath));
    const auto credential = store.createLocalAdministrationCredential(label);
    printLine("Administration credential created for " + text::escapedControlCharacters(label) +
              ". Store these values securely; the token is shown only now.");
    printLine("clientID=" + credential.clientID.uuidString());
    printLine("token=" + credential.token);
    printLine("signingKey=" + credential.signingKey);
}

void listClients(const std::string& databasePath) {
    SQLiteLibraryStore store(databaseURL(databasePath));
    for (const auto& client : store.pairedClients()) {
        // The label comes from a paired device: it must not be able to start a line of its own.
        printLine(client.id.uuidString() + "\t" + text::escapedControlCharacters(client.label) +
                  "\tcreated=" + dates::iso8601Seconds(client.createdAt) +
                  "\tlastSeen=" + (client.lastSeenAt ? dates::iso8601Seconds(*client.lastSeenAt) : "never"));
    }
}

void revokeClient(const UUID& clientID, const std::string& databasePath) {
    SQLiteLibraryStore store(databaseURL(databasePath));
    if (!store.revokePairedClient(clientID)) throw CLIError(CLIError::Code::unknownClient);
    printLine("Revoked paired client " + clientID.uuidString());
}

void resetPairings(const std::string& databasePath) {
    SQLiteLibraryStore store(databaseURL(databasePath));
    store.resetPairings();
    printLine("All paired clients have been revoked.");
}

} // namespace tolvar::commands
