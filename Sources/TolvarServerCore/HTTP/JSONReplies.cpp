/*
 * Builds replies as finished text in one escaped form, reached by two routes: wireJSON()
 * serializes a whole value and then escapes slashes, while error() assembles its envelope by hand
 * with appendWireString(). A body that cannot be written becomes "{}" under the status already
 * chosen. attachRequestID() later splices the identifier into that text without parsing it,
 * relying on the compact form.
 */
#include "HTTP/JSONReplies.hpp"

#include "Platform/Text.hpp"

#include <cstdio>

namespace tolvar::replies {

std::string wireJSON(const tolvar::json::Json& value) {
    std::string text;
    try {
        // No indentation, non-ASCII text left as UTF-8, and an exception for invalid UTF-8 rather
        // than a replacement character.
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

void appendWireString(std::string& out, std::string_view text) {
    // Checked before the first append, so a throw leaves the caller's text as it was.
    if (!text::isValidUTF8(text)) throw tolvar::json::JsonError("invalid UTF-8 text");
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out.push_back(kHex[(c >> 4) & 0xF]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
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

// Written directly: every refused request answers with one of these.
PrivateAPIResponse error(int status, std::string_view code, std::string_view message) {
    PrivateAPIResponse response;
    response.status = status;
    response.headers.emplace("Content-Type", kJSONContentType);
    try {
        // The fixed text and quotes take 24 bytes, which leaves 16 for escapes before the string
        // must grow.
        response.body.reserve(code.size() + message.size() + 40);
        response.body = "{\"code\":";
        appendWireString(response.body, code);
        response.body += ",\"message\":";
        appendWireString(response.body, message);
        response.body += '}';
    } catch (const std::exception&) {
        // Replaces whatever was already written, such as a valid code followed by a message that
        // is not UTF-8.
        response.body = "{}";
    }
    return response;
}

PrivateAPIResponse serverBusy() {
    auto response =
        error(503, "serverBusy", "The server is busy with requests of this kind. Try again shortly.");
    response.headers.emplace("Retry-After", "2");
    return response;
}

// The description goes to standard error only; the client gets a fixed message. Escaping control
// characters keeps a description with line breaks on one log line, and the line is written in a
// single call so that lines from other threads do not split it.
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
    // A body that is empty or does not start an object has no place for a member, so the
    // identifier goes into the header alone.
    if (response.body.empty() || response.body.front() != '{') {
        response.headers.insert_or_assign("X-Request-ID", id);
        return response;
    }
    const std::string* contentType = findHeader(response.headers, "Content-Type");
    static constexpr std::string_view kJSON = "application/json";
    // Compares only the start, ignoring ASCII case, so "Application/JSON; charset=utf-8" counts as
    // JSON.
    const auto isJSON = [&] {
        if (!contentType || contentType->size() < kJSON.size()) return false;
        for (std::size_t i = 0; i < kJSON.size(); ++i) {
            const char c = (*contentType)[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kJSON[i]) return false;
        }
        return true;
    };
    if (isJSON()) {
        static constexpr std::string_view kMember = "\"requestID\":\"";
        // "{}" must not get a comma after the new member. Only a brace directly after the first is
        // recognized, which is how compact JSON writes an empty object.
        const bool empty = response.body.size() >= 2 && response.body[1] == '}';
        std::string body;
        body.reserve(response.body.size() + kMember.size() + id.size() + 2);
        body += '{';
        body += kMember;
        body += id;
        body += '"';
        if (!empty) body += ',';
        // Copies from index 1, since the opening brace is already written: {"a":1} becomes
        // {"requestID":"<id>","a":1}.
        body.append(response.body, 1);
        response.body = std::move(body);
    }
    // Replaces a value already set, so the header and the inserted member agree.
    response.headers.insert_or_assign("X-Request-ID", id);
    return response;
}

std::string wireDate(Date date) { return dates::iso8601Milliseconds(date); }

} // namespace tolvar
