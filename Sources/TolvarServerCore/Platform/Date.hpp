#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// An instant as seconds since 1970-01-01T00:00:00Z, the form the database stores.
// Equality is exact: no tolerance anywhere.
// Any thread (plain value).
struct Date {
    double secondsSince1970 = 0;

    static Date now();
    static Date fromSeconds(double seconds) { return Date{seconds}; }
    // 0001-01-01T00:00:00Z, the "no time known" instant.
    static Date distantPast() { return Date{-62135596800.0}; }

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

namespace dates {

// 2024-03-05T18:07:42.123Z (UTC, milliseconds): the wire form.
std::string iso8601Milliseconds(Date date);
// 2024-03-05T18:07:42Z (UTC, whole seconds): the log and console form.
std::string iso8601Seconds(Date date);
// Reads the two forms above (any count of fraction digits, "Z" or a +hh:mm offset).
std::optional<Date> parseISO8601(std::string_view text);

// Local calendar date as yyyyMMdd.
std::string localDayStamp(Date date);

} // namespace dates

} // namespace tolvar
