/*
 * Maps the four access enumerations to and from their raw texts, and reads, writes and compares
 * stored server endpoints. Each enumeration has one constant table that serves both directions, so
 * the two cannot drift apart. The JSON coding in the header calls rawValue and fromRawValue, which
 * is how an endpoint's kind and state reach these tables.
 */
#include "Model/ServerAccessContracts.hpp"

#include "Platform/Text.hpp"

#include <array>
#include <utility>

namespace tolvar {

namespace {

// Linear search by exact text; a text in no row gives nothing, which the JSON reader turns into an
// error.
template <class Enumeration, std::size_t N>
std::optional<Enumeration> lookUp(const std::array<std::pair<Enumeration, std::string_view>, N>& table,
                                  std::string_view text) {
    for (const auto& [value, raw] : table)
        if (raw == text) return value;
    return std::nullopt;
}

template <class Enumeration, std::size_t N>
std::string_view rawOf(const std::array<std::pair<Enumeration, std::string_view>, N>& table,
                       Enumeration value) {
    for (const auto& [candidate, raw] : table)
        if (candidate == value) return raw;
    // Reached only for a value without a row. The tables cover the declared enumerators, so a new
    // one needs a row too: otherwise it would be written as an empty text that reading then
    // rejects.
    return {};
}

// Value and text stand side by side, so the order of rows carries no meaning, unlike tables
// indexed by enumerator number.
constexpr std::array<std::pair<ServerEndpointKind, std::string_view>, 2> kKinds{{
    {ServerEndpointKind::lan, "lan"},
    {ServerEndpointKind::wan, "wan"},
}};

constexpr std::array<std::pair<ServerEndpointState, std::string_view>, 3> kStates{{
    {ServerEndpointState::configured, "configured"},
    {ServerEndpointState::reachable, "reachable"},
    {ServerEndpointState::trusted, "trusted"},
}};

using TransportSecurity = RequestIngressContext::TransportSecurity;
using Origin = RequestIngressContext::Origin;

constexpr std::array<std::pair<TransportSecurity, std::string_view>, 2> kSecurities{{
    {TransportSecurity::plaintextHTTP, "plaintextHTTP"},
    {TransportSecurity::verifiedHTTPS, "verifiedHTTPS"},
}};

constexpr std::array<std::pair<Origin, std::string_view>, 2> kOrigins{{
    {Origin::direct, "direct"},
    {Origin::trustedProxy, "trustedProxy"},
}};

} // namespace

std::string_view rawValue(ServerEndpointKind kind) noexcept { return rawOf(kKinds, kind); }
std::string_view rawValue(ServerEndpointState state) noexcept { return rawOf(kStates, state); }
std::string_view rawValue(TransportSecurity security) noexcept { return rawOf(kSecurities, security); }
std::string_view rawValue(Origin origin) noexcept { return rawOf(kOrigins, origin); }

// The header declares the general template without a body, so each enumeration needs its own
// specialisation; using another type would fail at link time.
template <> std::optional<ServerEndpointKind> fromRawValue<ServerEndpointKind>(std::string_view text) {
    return lookUp(kKinds, text);
}
template <> std::optional<ServerEndpointState> fromRawValue<ServerEndpointState>(std::string_view text) {
    return lookUp(kStates, text);
}
template <> std::optional<TransportSecurity> fromRawValue<TransportSecurity>(std::string_view text) {
    return lookUp(kSecurities, text);
}
template <> std::optional<Origin> fromRawValue<Origin>(std::string_view text) {
    return lookUp(kOrigins, text);
}

json::Json ServerEndpoint::toJSON() const {
    json::Json j = json::Json::object();
    json::put(j, "kind", kind);
    json::put(j, "url", url);
    json::put(j, "state", state);
    // Stored as the bare number of seconds, fraction included: 12.5 is written as 12.5 and read
    // back into an equal Date.
    if (lastVerifiedAt) j["lastVerifiedAt"] = lastVerifiedAt->secondsSince1970;
    json::put(j, "diagnostic", diagnostic);
    return j;
}

ServerEndpoint ServerEndpoint::fromJSON(const json::Json& j) {
    // Read ahead of the aggregate because the number, when present, still has to be wrapped in a
    // Date. The designated initialisers below must keep the order in which the struct declares its
    // members.
    const auto seconds = json::optional<double>(j, "lastVerifiedAt");
    return ServerEndpoint{
        .kind = json::required<ServerEndpointKind>(j, "kind"),
        .url = json::required<std::string>(j, "url"),
        .state = json::required<ServerEndpointState>(j, "state"),
        .lastVerifiedAt = seconds ? std::optional<Date>(Date{*seconds}) : std::nullopt,
        .diagnostic = json::optional<std::string>(j, "diagnostic"),
    };
}

bool operator==(const ServerEndpoint& a, const ServerEndpoint& b) {
    // URLs are not normalised for this, so two that differ only in a trailing slash or in letter
    // case are unequal.
    if (a.kind != b.kind || a.url != b.url || a.state != b.state || a.lastVerifiedAt != b.lastVerifiedAt)
        return false;
    if (a.diagnostic.has_value() != b.diagnostic.has_value()) return false;
    // Presence already matches here, so a missing diagnostic in a means both lack one, and
    // otherwise both can be dereferenced.
    return !a.diagnostic || text::canonicallyEqual(*a.diagnostic, *b.diagnostic);
}

} // namespace tolvar
