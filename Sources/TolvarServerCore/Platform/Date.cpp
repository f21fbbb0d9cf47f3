/*
 * Converts between instants, held as seconds since 1970, and calendar text. Formatting splits
 * whole seconds into UTC fields with civilFromSeconds and writes them with formatCivil; parsing
 * reads the fields from left to right through a shared position and turns them back into seconds
 * with daysFromCivil. The two calendar functions are inverses and must keep the same constants.
 * Only localDayStamp depends on the time zone of the process.
 */
#include "Platform/Date.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tolvar {

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(since).count()};
}

namespace dates {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date (Howard Hinnant's algorithm).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1, where plain division would give 0 and
    // make the year of the era negative.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 1 March gives 0 and 1 January 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2024-03-05 the era is 5 and doe 8770, so the result is 730485 + 8770 - 719468 = 19787.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long year;
    unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so instants before 1970 borrow a day: second -1 becomes day
    // -1 with 86399 seconds, which is 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of an era: 146096 gives year 399, where it would otherwise give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 0 to 9 are March to December, and 10 and 11 are January
    // and February, which the return moves into the next year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
                 static_cast<unsigned>(rest % 60)};
}

// A negative `milliseconds` leaves the fraction out.
std::string formatCivil(const Civil& c, int milliseconds) {
    // Written digit by digit for the years of four digits: the wire dates of whole album lists.
    if (c.year >= 0 && c.year <= 9999 && milliseconds < 1000) {
        // Exactly the longest form: 19 characters up to the seconds, 4 for the fraction and the
        // 'Z'. There is no terminator, so the string is built with its length.
        char text[24];
        const auto put = [&](std::size_t at, unsigned value, std::size_t width) {
            for (std::size_t i = width; i-- > 0; value /= 10)
                text[at + i] = static_cast<char>('0' + value % 10);
        };
        put(0, static_cast<unsigned>(c.year), 4);
        text[4] = '-';
        put(5, c.month, 2);
        text[7] = '-';
        put(8, c.day, 2);
        text[10] = 'T';
        put(11, c.hour, 2);
        text[13] = ':';
        put(14, c.minute, 2);
        text[16] = ':';
        put(17, c.second, 2);
        std::size_t length = 19;
        if (milliseconds >= 0) {
            text[19] = '.';
            put(20, static_cast<unsigned>(milliseconds), 3);
            length = 23;
        }
        text[length++] = 'Z';
        return std::string(text, length);
    }
    char buffer[48];
    if (milliseconds >= 0) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u.%03dZ", c.year, c.month, c.day, c.hour,
                      c.minute, c.second, milliseconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour,
                      c.minute, c.second);
    }
    return buffer;
}

// Moves `at` only on success; on failure `value` may hold the digits read so far.
bool readDigits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool expect(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

} // namespace

std::string iso8601Milliseconds(Date date) {
    // Rounds before splitting, so that a carry reaches the seconds: 1.9996 becomes 2000 ms, second
    // 2 and 0 ms. The floor keeps the fraction positive before 1970: -0.5 becomes second -1 and
    // 500 ms.
    const double totalMilliseconds = std::round(date.secondsSince1970 * 1000.0);
    const auto whole = static_cast<long long>(std::floor(totalMilliseconds / 1000.0));
    const int milliseconds = static_cast<int>(totalMilliseconds - static_cast<double>(whole) * 1000.0);
    return formatCivil(civilFromSeconds(whole), milliseconds);
}

std::string iso8601Seconds(Date date) {
    // Drops the fraction instead of rounding it: 1.9 is shown as second 1.
    return formatCivil(civilFromSeconds(static_cast<long long>(std::floor(date.secondsSince1970))), -1);
}

std::optional<Date> parseISO8601(std::string_view text) {
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, at, 4, year) || !expect(text, at, '-') || !readDigits(text, at, 2, month) ||
        !expect(text, at, '-') || !readDigits(text, at, 2, day) || !expect(text, at, 'T') ||
        !readDigits(text, at, 2, hour) || !expect(text, at, ':') || !readDigits(text, at, 2, minute) ||
        !expect(text, at, ':') || !readDigits(text, at, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds and counts as second 0 of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        double scale = 0.1;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    long long offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '+' ? 1 : -1;
        ++at;
        int oh = 0, om = 0;
        if (!readDigits(text, at, 2, oh) || !expect(text, at, ':') || !readDigits(text, at, 2, om)) return std::nullopt;
        // Positive offsets are ahead of UTC and are subtracted below: 18:07:42+02:00 is 16:07:42Z.
        offset = sign * (oh * 3600LL + om * 60LL);
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const long long seconds = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
    return Date{static_cast<double>(seconds) + fraction};
}

std::string localDayStamp(Date date) {
    const std::time_t t = static_cast<std::time_t>(std::floor(date.secondsSince1970));
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y%m%d", &local);
    return buffer;
}

} // namespace dates

} // namespace tolvar
