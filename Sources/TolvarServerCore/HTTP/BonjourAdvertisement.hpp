#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tolvar {

// Announces the API port on the local network as "_tolvar._tcp" in "local." through the Avahi
// daemon, with the TXT keys apiVersion and lanOnly. A name that another service already uses is
// replaced by Avahi's alternative name and published again. Without a daemon the server logs one
// line and runs unadvertised.
// start() and stop() from one thread at a time (the server's main thread); Avahi's callbacks run on
// its own poll thread.
class BonjourAdvertisement final {
public:
    static constexpr const char* kServiceType = "_tolvar._tcp";
    static constexpr const char* kFallbackName = "Tolvar Server";

    BonjourAdvertisement();
    // Withdraws the service.
    ~BonjourAdvertisement();
    BonjourAdvertisement(const BonjourAdvertisement&) = delete;
    BonjourAdvertisement& operator=(const BonjourAdvertisement&) = delete;

    // Publishes `port` under the trimmed display name, else the machine's name. Returns at once; a
    // service from an earlier start() is withdrawn first. Never throws.
    void start(int port, const std::optional<std::string>& displayName = std::nullopt);
    // Withdraws the service; nothing when none is published.
    void stop();

    // The instance name now published (it changes after a clash), or nothing.
    std::optional<std::string> publishedName() const;

    // The instance name: the display name without surrounding white space when that leaves text,
    // else the pretty host name, else the host name, else "Tolvar Server".
    static std::string instanceName(const std::optional<std::string>& displayName,
                                    const std::optional<std::string>& prettyHostName,
                                    const std::optional<std::string>& hostName);
    // PRETTY_HOSTNAME of /etc/machine-info, and gethostname(); nothing when unset or empty.
    static std::optional<std::string> systemPrettyHostName();
    static std::optional<std::string> systemHostName();

    struct Service;

private:
    std::unique_ptr<Service> service_;
};

} // namespace tolvar
