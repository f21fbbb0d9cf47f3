#pragma once

#include "Platform/Date.hpp"
#include "Platform/UUID.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// JSON forms of records: absent optionals are left out, unknown members are ignored, required
// members must be present and of the right type. Objects keep their keys sorted.
// Any thread.
namespace tolvar::json {

using Json = nlohmann::json;

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Coding<T>::write turns a value into JSON; Coding<T>::read reads it back strictly and throws
// JsonError on a wrong type. Records take part by having `Json toJSON() const` and
// `static T fromJSON(const Json&)`.
template <class T> struct Coding {
    static Json write(const T& value) { return value.toJSON(); }
    static T read(const Json& j) { return T::fromJSON(j); }
};

template <> struct Coding<bool> {
    static Json write(bool value) { return value; }
    static bool read(const Json& j) {
        if (!j.is_boolean()) throw JsonError("expected a boolean");
        return j.get<bool>();
    }
};

template <> struct Coding<std::int64_t> {
    static Json write(std::int64_t value) { return value; }
    static std::int64_t read(const Json& j) {
        if (j.is_number_unsigned()) {
            const auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw JsonError("integer out of range");
            return static_cast<std::int64_t>(v);
        }
        if (!j.is_number_integer()) throw JsonError("expected an integer");
        return j.get<std::int64_t>();
    }
};

template <> struct Coding<int> {
    static Json write(int value) { return value; }
    static int read(const Json& j) {
        const auto v = Coding<std::int64_t>::read(j);
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            throw JsonError("integer out of range");
        return static_cast<int>(v);
    }
};

template <> struct Coding<double> {
    static Json write(double value) { return value; }
    static double read(const Json& j) {
        if (!j.is_number()) throw JsonError("expected a number");
        return j.get<double>();
    }
};

template <> struct Coding<std::string> {
    static Json write(const std::string& value) { return value; }
    static std::string read(const Json& j) {
        if (!j.is_string()) throw JsonError("expected a string");
        return j.get<std::string>();
    }
};

template <> struct Coding<UUID> {
    static Json write(const UUID& value) { return value.uuidString(); }
    static UUID read(const Json& j) {
        const auto parsed = UUID::parse(Coding<std::string>::read(j));
        if (!parsed) throw JsonError("expected a UUID");
        return *parsed;
    }
};

// Dates travel as ISO-8601 UTC text with milliseconds.
template <> struct Coding<Date> {
    static Json write(const Date& value) { return dates::iso8601Milliseconds(value); }
    static Date read(const Json& j) {
        const auto parsed = dates::parseISO8601(Coding<std::string>::read(j));
        if (!parsed) throw JsonError("expected an ISO-8601 date");
        return *parsed;
    }
};

template <class T> struct Coding<std::vector<T>> {
    static Json write(const std::vector<T>& values) {
        Json array = Json::array();
        for (const auto& value : values) array.push_back(Coding<T>::write(value));
        return array;
    }
    static std::vector<T> read(const Json& j) {
        if (!j.is_array()) throw JsonError("expected an array");
        std::vector<T> values;
        values.reserve(j.size());
        for (const auto& element : j) values.push_back(Coding<T>::read(element));
        return values;
    }
};

inline void requireObject(const Json& j) {
    if (!j.is_object()) throw JsonError("expected an object");
}

template <class T> T required(const Json& object, std::string_view key) {
    requireObject(object);
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) throw JsonError("missing member \"" + std::string(key) + "\"");
    try {
        return Coding<T>::read(*found);
    } catch (const JsonError& error) {
        throw JsonError("member \"" + std::string(key) + "\": " + error.what());
    }
}

// A missing member or null reads as absent; a present member of the wrong type fails.
template <class T> std::optional<T> optional(const Json& object, std::string_view key) {
    requireObject(object);
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    try {
        return Coding<T>::read(*found);
    } catch (const JsonError& error) {
        throw JsonError("member \"" + std::string(key) + "\": " + error.what());
    }
}

template <class T> void put(Json& object, std::string_view key, const T& value) {
    object[std::string(key)] = Coding<T>::write(value);
}

// Absent values leave the key out, never null.
template <class T> void put(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = Coding<T>::write(*value);
}

inline void put(Json& object, std::string_view key, const char* value) { object[std::string(key)] = value; }

// Compact text with sorted keys.
inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Parses text; throws JsonError on malformed input.
inline Json parse(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        throw JsonError(error.what());
    }
}

template <class T> std::string encode(const T& value) { return dump(Coding<T>::write(value)); }

template <class T> T decode(std::string_view text) { return Coding<T>::read(parse(text)); }

} // namespace tolvar::json
