#pragma once

#include "Platform/Date.hpp"
#include "Platform/Json.hpp"

#include <optional>
#include <string>
#include <string_view>

// How clients reach the server: the stored external addresses, and how one request arrived.
// Any thread: plain values.
namespace tolvar {

enum class ServerEndpointKind { lan, wan };

enum class ServerEndpointState { configured, reachable, trusted };

// Raw texts equal the case names. fromRawValue matches exactly (letter case counting) and gives
// nothing for any other text.
std::string_view rawValue(ServerEndpointKind kind) noexcept;
std::string_view rawValue(ServerEndpointState state) noexcept;
template <class Enumeration> std::optional<Enumeration> fromRawValue(std::string_view text);
template <> std::optional<ServerEndpointKind> fromRawValue<ServerEndpointKind>(std::string_view text);
template <> std::optional<ServerEndpointState> fromRawValue<ServerEndpointState>(std::string_view text);

// One address under which clients reach this server. No checks here: the store validates.
struct ServerEndpoint {
    ServerEndpointKind kind = ServerEndpointKind::lan;
    std::string url{}; // absolute URL text
    ServerEndpointState state = ServerEndpointState::configured;
    std::optional<Date> lastVerifiedAt{};
    std::optional<std::string> diagnostic{};

    // "lastVerifiedAt" travels as seconds since 1970, so that a read gives back exactly what was
    // written; absent members are left out.
    json::Json toJSON() const;
    // Throws json::JsonError when "kind", "url" or "state" is missing or invalid.
    static ServerEndpoint fromJSON(const json::Json& j);

    // The URL by its exact text, the diagnostic by canonical equivalence.
    friend bool operator==(const ServerEndpoint& a, const ServerEndpoint& b);
};

// How one HTTP request arrived: straight over plain HTTP, or forwarded over verified HTTPS by a
// configured trusted proxy.
struct RequestIngressContext {
    enum class TransportSecurity { plaintextHTTP, verifiedHTTPS };
    enum class Origin { direct, trustedProxy };

    TransportSecurity transportSecurity = TransportSecurity::plaintextHTTP;
    Origin origin = Origin::direct;

    // The context of a request that names no other.
    static const RequestIngressContext directHTTP;

    friend bool operator==(const RequestIngressContext&, const RequestIngressContext&) = default;
};

inline constexpr RequestIngressContext RequestIngressContext::directHTTP{TransportSecurity::plaintextHTTP,
                                                                         Origin::direct};

std::string_view rawValue(RequestIngressContext::TransportSecurity security) noexcept;
std::string_view rawValue(RequestIngressContext::Origin origin) noexcept;
template <>
std::optional<RequestIngressContext::TransportSecurity>
fromRawValue<RequestIngressContext::TransportSecurity>(std::string_view text);
template <>
std::optional<RequestIngressContext::Origin>
fromRawValue<RequestIngressContext::Origin>(std::string_view text);

} // namespace tolvar

namespace tolvar::json {

// The four enumerations are written and read as their raw texts; an unknown text fails the read.
template <class Enumeration> struct RawValueCoding {
    static Json write(Enumeration value) { return std::string(rawValue(value)); }
    static Enumeration read(const Json& j) {
        const auto text = Coding<std::string>::read(j);
        const auto value = fromRawValue<Enumeration>(text);
        if (!value) throw JsonError("unknown value \"" + text + "\"");
        return *value;
    }
};

template <> struct Coding<ServerEndpointKind> : RawValueCoding<ServerEndpointKind> {};
template <> struct Coding<ServerEndpointState> : RawValueCoding<ServerEndpointState> {};
template <>
struct Coding<RequestIngressContext::TransportSecurity>
    : RawValueCoding<RequestIngressContext::TransportSecurity> {};
template <> struct Coding<RequestIngressContext::Origin> : RawValueCoding<RequestIngressContext::Origin> {};

} // namespace tolvar::json
