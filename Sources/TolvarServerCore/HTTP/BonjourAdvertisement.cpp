/*
 * Lets Avahi's callbacks, run on a poll thread, do the publishing. start() builds a Service on the
 * side and stores it in service_ only once that thread runs; an earlier return destroys the
 * half-built one. When the client reports that it is running, publish() fills and commits the
 * entry group, and a name clash leads through rename() to another attempt. publishedName() reads
 * the result under the poll lock.
 */
#include "HTTP/BonjourAdvertisement.hpp"

#include "Model/ServerContract.hpp"
#include "Model/ServerLog.hpp"
#include "Platform/Text.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <unistd.h>

#include <fstream>

namespace tolvar {

// Owned by the advertisement; its fields are touched on Avahi's poll thread and, under the poll
// lock, on the caller's thread.
struct BonjourAdvertisement::Service {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string name;
    int port = 0;

    // The thread stops first, so that no callback runs on a client being freed; the poll object
    // goes last because the client is attached to it. The null checks cover a start() that failed
    // part way.
    ~Service() {
        if (poll) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client); // frees the group as well
        if (poll) avahi_threaded_poll_free(poll);
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        if (alternative) {
            name = alternative;
            avahi_free(alternative);
        }
    }

    // On the poll thread.
    void publish(AvahiClient* c) {
        if (!group) group = avahi_entry_group_new(c, &Service::groupChanged, this);
        // A group with entries is already published or on its way, so a repeated running report
        // adds nothing.
        if (!group || !avahi_entry_group_is_empty(group)) return;
        const std::string apiVersion = "apiVersion=" + std::to_string(TolvarServerContract::apiVersion);
        // A name taken on this host is reported by the add call itself and retried here; clashes
        // with other hosts arrive later in groupChanged(). After 16 clashes the group stays empty
        // and uncommitted.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const int result = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(), kServiceType,
                nullptr, nullptr, static_cast<std::uint16_t>(port), apiVersion.c_str(), "lanOnly=true",
                static_cast<char*>(nullptr));
            if (result == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (result >= 0) avahi_entry_group_commit(group);
            return;
        }
    }

    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Service*>(context);
        // Avahi first calls this from inside avahi_entry_group_new(), before publish() has the
        // returned pointer.
        self->group = g;
        if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
        // Another service on the network holds the name: publish again under Avahi's alternative.
        self->rename();
        // Without the reset, publish() would find the group filled and return.
        avahi_entry_group_reset(g);
        self->publish(avahi_entry_group_get_client(g));
    }

    // The first call can come from inside avahi_client_new(), while the client field is still
    // null, so publish() takes the client as an argument.
    static void clientChanged(AvahiClient* c, AvahiClientState state, void* context) {
        auto* self = static_cast<Service*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->publish(c); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is unsettled: the entries go, but the group stays for publish() to
            // refill at the next running report.
            if (self->group) avahi_entry_group_reset(self->group);
            break;
        default: break;
        }
    }
};

BonjourAdvertisement::BonjourAdvertisement() = default;

BonjourAdvertisement::~BonjourAdvertisement() { stop(); }

std::string BonjourAdvertisement::instanceName(const std::optional<std::string>& displayName,
                                               const std::optional<std::string>& prettyHostName,
                                               const std::optional<std::string>& hostName) {
    for (const auto* candidate : {&displayName, &prettyHostName, &hostName}) {
        if (!*candidate) continue;
        auto trimmed = text::trimmed(**candidate);
        if (!trimmed.empty()) return trimmed;
    }
    return kFallbackName;
}

std::optional<std::string> BonjourAdvertisement::systemPrettyHostName() {
    std::ifstream file("/etc/machine-info");
    std::string line;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0) continue;
        auto value = line.substr(key.size());
        // Only a matching pair of quotes is stripped; the size check keeps a lone quote character
        // from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::optional<std::string> BonjourAdvertisement::systemHostName() {
    char buffer[256] = {};
    // The byte held back keeps the zeroed buffer terminated even when the name is cut.
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer);
}

void BonjourAdvertisement::start(int port, const std::optional<std::string>& displayName) {
    stop();
    auto service = std::make_unique<Service>();
    service->name = instanceName(displayName, systemPrettyHostName(), systemHostName());
    service->port = port;
    service->poll = avahi_threaded_poll_new();
    if (!service->poll) {
        ServerLog::log(ServerLog::Category::system,
                       "Local-network advertisement unavailable: no poll thread");
        return;
    }
    int error = 0;
    // The client is created before the poll thread runs, so its first callback cannot race this.
    service->client = avahi_client_new(avahi_threaded_poll_get(service->poll), AvahiClientFlags(0),
                                       &Service::clientChanged, service.get(), &error);
    if (!service->client) {
        ServerLog::log(ServerLog::Category::system,
                       std::string("Local-network advertisement unavailable: ") + avahi_strerror(error));
        return;
    }
    if (avahi_threaded_poll_start(service->poll) < 0) {
        ServerLog::log(ServerLog::Category::system,
                       "Local-network advertisement unavailable: no poll thread");
        return;
    }
    // Moving the pointer leaves the Service at its address, so the context given to Avahi stays
    // valid.
    service_ = std::move(service);
}

// Destroying the Service waits for the poll thread to end, so this must not run inside an Avahi
// callback.
void BonjourAdvertisement::stop() { service_.reset(); }

std::optional<std::string> BonjourAdvertisement::publishedName() const {
    if (!service_) return std::nullopt;
    avahi_threaded_poll_lock(service_->poll);
    std::optional<std::string> name;
    // While a name is being registered or replaced there is no established group, and the answer
    // is nothing.
    if (service_->group && avahi_entry_group_get_state(service_->group) == AVAHI_ENTRY_GROUP_ESTABLISHED)
        name = service_->name;
    avahi_threaded_poll_unlock(service_->poll);
    return name;
}

} // namespace tolvar
