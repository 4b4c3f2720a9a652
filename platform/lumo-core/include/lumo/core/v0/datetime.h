// Calendar date, time of day and date-time with a fixed offset from UTC.
// Default-constructed values are empty (is_empty() true); they hold no field.
// Plain values: safe to copy and read from any thread.
#pragma once

#include <cstdint>

namespace lumo::core::v0 {

class date {
public:
    date() = default;
    date(unsigned day, unsigned month, int year) : day_(day), month_(month), year_(year), empty_(false) {}
    unsigned get_day() const noexcept { return day_; }
    unsigned get_month() const noexcept { return month_; }
    int get_year() const noexcept { return year_; }
    bool is_empty() const noexcept { return empty_; }
    friend bool operator==(const date& a, const date& b) {
        return a.empty_ == b.empty_ && a.day_ == b.day_ && a.month_ == b.month_ && a.year_ == b.year_;
    }
    friend bool operator!=(const date& a, const date& b) { return !(a == b); }

private:
    unsigned day_ = 0;
    unsigned month_ = 0;
    int year_ = 0;
    bool empty_ = true;
};

class time {
public:
    time() = default;
    time(int hour, unsigned minute, unsigned second, unsigned milliseconds)
        : hour_(hour), minute_(minute), second_(second), milliseconds_(milliseconds), empty_(false) {}
    int get_hour() const noexcept { return hour_; }
    unsigned get_minute() const noexcept { return minute_; }
    unsigned get_second() const noexcept { return second_; }
    unsigned get_milliseconds() const noexcept { return milliseconds_; }
    bool is_empty() const noexcept { return empty_; }
    // Milliseconds since midnight (0 for an empty time).
    std::int64_t to_milliseconds() const noexcept {
        return ((static_cast<std::int64_t>(hour_) * 60 + minute_) * 60 + second_) * 1000 + milliseconds_;
    }
    friend bool operator==(const time& a, const time& b) {
        return a.empty_ == b.empty_ && a.hour_ == b.hour_ && a.minute_ == b.minute_ && a.second_ == b.second_ &&
               a.milliseconds_ == b.milliseconds_;
    }
    friend bool operator!=(const time& a, const time& b) { return !(a == b); }
    friend bool operator<(const time& a, const time& b) { return a.to_milliseconds() < b.to_milliseconds(); }

private:
    int hour_ = 0;
    unsigned minute_ = 0;
    unsigned second_ = 0;
    unsigned milliseconds_ = 0;
    bool empty_ = true;
};

// A date and a time of day read at a fixed offset from UTC: one instant.
//
// == and != compare the fields (the same instant at two offsets differs);
// <, >, <= and >= compare instants, and an empty value comes before every
// other. Dates follow the proleptic Gregorian calendar.
class datetime {
public:
    datetime() = default;
    datetime(const date& d, const time& t, int offset) : date_(d), time_(t), offset_(offset), empty_(false) {}

    // The current instant, at offset 0 (UTC).
    static datetime now();
    // The instant `milliseconds` after 1970-01-01T00:00:00Z, read at
    // `offset` seconds from UTC.
    static datetime from_milliseconds_since_epoch(std::int64_t milliseconds, int offset = 0);

    const date& get_date() const noexcept { return date_; }
    const time& get_time() const noexcept { return time_; }
    // Offset from UTC in seconds.
    int get_offset() const noexcept { return offset_; }
    bool is_empty() const noexcept { return empty_; }

    // Milliseconds from 1970-01-01T00:00:00Z to this instant (the offset
    // applied); 0 for an empty value.
    std::int64_t to_milliseconds_since_epoch() const noexcept;
    // The same instant read at another offset (seconds): the fields move, the
    // instant stays. An empty value stays empty.
    datetime to_offset(int offset) const;
    // Keeps the date and time fields and gives them another offset (seconds):
    // the instant moves. An empty value stays empty.
    void set_offset(int offset) noexcept {
        if (!empty_) offset_ = offset;
    }

    friend bool operator==(const datetime& a, const datetime& b) {
        return a.empty_ == b.empty_ && a.date_ == b.date_ && a.time_ == b.time_ && a.offset_ == b.offset_;
    }
    friend bool operator!=(const datetime& a, const datetime& b) { return !(a == b); }
    friend bool operator<(const datetime& a, const datetime& b) noexcept {
        if (a.empty_ || b.empty_) return a.empty_ && !b.empty_;
        return a.to_milliseconds_since_epoch() < b.to_milliseconds_since_epoch();
    }
    friend bool operator>(const datetime& a, const datetime& b) noexcept { return b < a; }
    friend bool operator<=(const datetime& a, const datetime& b) noexcept { return !(b < a); }
    friend bool operator>=(const datetime& a, const datetime& b) noexcept { return !(a < b); }

private:
    date date_;
    time time_;
    int offset_ = 0;
    bool empty_ = true;
};

}  // namespace lumo::core::v0
