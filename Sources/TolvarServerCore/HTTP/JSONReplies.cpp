#include "HTTP/JSONReplies.hpp"

#include "Platform/Text.hpp"

#include <cstdio>

namespace tolvar::replies {

std::string wireJSON(const tolvar::json::Json& value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, tolvar::json::Json::error_handler_t::strict);
    } catch (const tolvar::json::Json::exception& failure) {
        throw tolvar::json::JsonError(failure.what());
    }
    // A "/" can only stand inside a string, so every one of them is escaped.
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

PrivateAPIResponse json(int status, const tolvar::json::Json& object) {
    PrivateAPIResponse response;
    response.status = status;
    response.headers.emplace("Content-Type", kJSONContentType);
    try {
        response.body = wireJSON(object);
    } catch (const std::exception&) {
        response.body = "{}";
    }
    return response;
}

PrivateAPIResponse error(int status, std::string_view code, std::string_view message) {
    return json(status, tolvar::json::Json{{"code", code}, {"message", message}});
}

PrivateAPIResponse internalError(std::string_view description) {
    const std::string line = "[API][ERROR] " + text::escapedControlCharacters(description) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return error(500, "internalError", "Internal server error.");
}

PrivateAPIResponse internalError(const std::exception& failure) { return internalError(failure.what()); }

std::optional<PrivateAPIResponse> ok(const tolvar::json::Json& object) { return json(200, object); }

} // namespace tolvar::replies

namespace tolvar {

PrivateAPIResponse attachRequestID(PrivateAPIResponse response, const UUID& requestID) {
    const std::string id = requestID.uuidString();
    response.headers["X-Request-ID"] = id;
    const auto contentType = headerValue(response.headers, "Content-Type");
    if (!contentType) return response;
    std::string lowered = *contentType;
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered.rfind("application/json", 0) != 0 || response.body.empty() || response.body.front() != '{')
        return response;
    const bool empty = response.body.size() >= 2 && response.body[1] == '}';
    std::string member = "\"requestID\":\"" + id + "\"";
    if (!empty) member.push_back(',');
    response.body.insert(1, member);
    return response;
}

std::string wireDate(Date date) { return dates::iso8601Milliseconds(date); }

} // namespace tolvar
