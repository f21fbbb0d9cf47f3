#pragma once

#include "HTTP/PrivateAPIRecords.hpp"
#include "Platform/Date.hpp"
#include "Platform/Json.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

// The JSON replies every endpoint answers with. Any thread: pure apart from the standard-error line
// of internalError.
namespace tolvar::replies {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The wire form: compact UTF-8, keys in ascending byte order, every "/" written as "\/".
// Throws tolvar::json::JsonError for text that is not UTF-8.
std::string wireJSON(const tolvar::json::Json& value);

// Appends `text` as a JSON string in the wire form, exactly as wireJSON writes strings. Throws
// tolvar::json::JsonError for text that is not UTF-8.
void appendWireString(std::string& out, std::string_view text);

// `object` in the wire form with the JSON content type; "{}" when it cannot be written.
PrivateAPIResponse json(int status, const tolvar::json::Json& object);

// The error envelope {"code", "message"}.
PrivateAPIResponse error(int status, std::string_view code, std::string_view message);

// 503 "serverBusy" with "Retry-After": the request's kind of work is at its bound (a lane, live
// conversions) or the client already holds its share of it.
PrivateAPIResponse serverBusy();

// Writes "[API][ERROR] <description>" to standard error and answers 500 "internalError".
PrivateAPIResponse internalError(std::string_view description);
PrivateAPIResponse internalError(const std::exception& error);

// json(200, object) as a present reply, for rows written inline in the route table.
std::optional<PrivateAPIResponse> ok(const tolvar::json::Json& object);

// A typed record in the wire form: records with `toJSON()` or any type nlohmann can convert.
// Absent optionals must be left out by the record's own writer. A failure answers internalError.
template <class T> PrivateAPIResponse encoded(int status, const T& value) {
    try {
        tolvar::json::Json body;
        if constexpr (requires { value.toJSON(); })
            body = value.toJSON();
        else
            body = tolvar::json::Json(value);
        PrivateAPIResponse response;
        response.status = status;
        response.headers.emplace("Content-Type", kJSONContentType);
        response.body = wireJSON(body);
        return response;
    } catch (const std::exception& failure) {
        return internalError(failure);
    }
}

} // namespace tolvar::replies

namespace tolvar {

// Sets "X-Request-ID" and, for a JSON object body, inserts "requestID" as its first member.
PrivateAPIResponse attachRequestID(PrivateAPIResponse response, const UUID& requestID);

// 2024-03-05T07:08:09.123Z: the one date format on the wire.
std::string wireDate(Date date);

} // namespace tolvar
