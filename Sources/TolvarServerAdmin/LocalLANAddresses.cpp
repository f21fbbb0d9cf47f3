/*
 * Turns the computer's network interfaces into server URLs; the public call fetches the system
 * list, hands it to the filtering overload and frees it.
 */
#include "LocalLANAddresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <set>
#include <string>

namespace tolvar {

QStringList LocalLANAddresses::endpoints(int port) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    auto urls = endpoints(list, port);
    ::freeifaddrs(list);
    return urls;
}

QStringList LocalLANAddresses::endpoints(const ifaddrs* list, int port) {
    std::set<std::string> addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        // An interface may have no address at all, so the pointer is tested before its family is
        // read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        const std::string dotted(text);
        if (dotted.rfind("169.254.", 0) == 0) continue;
        addresses.insert(dotted);
    }
    QStringList urls;
    for (const auto& address : addresses)
        urls.push_back(QStringLiteral("http://%1:%2").arg(QString::fromStdString(address)).arg(port));
    return urls;
}

} // namespace tolvar
