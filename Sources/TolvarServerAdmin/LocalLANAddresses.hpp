#pragma once

#include <QString>
#include <QStringList>

struct ifaddrs;

namespace tolvar {

// The IPv4 LAN addresses of this computer as server URLs ("http://192.168.1.20:45331").
// Any thread.
struct LocalLANAddresses {
    // Up, non-loopback IPv4 interfaces; link-local 169.254.* dropped; each address once, sorted as
    // text. Empty when the interface list cannot be read.
    static QStringList endpoints(int port);
    // The same filter over a given interface list (the system's, or one made by a test).
    static QStringList endpoints(const ifaddrs* list, int port);
};

} // namespace tolvar
