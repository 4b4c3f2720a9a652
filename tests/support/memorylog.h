// Captures log records in memory for a test: every category from "tovra"
// down logs at debug while the fixture lives.
//   class MyTest : public tovra::test::MemoryLogTest {};
//   ... records("tovra.database"), values(record, "cnpj")
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lumo/log/v0/log.h>

namespace tovra::test {

// Sends every record from "tovra" down, at debug, to the memory backend and
// forgets what was kept; for fixtures that cannot derive from MemoryLogTest.
inline void start_memory_log() {
    lumo::log::v0::clear_rules();
    lumo::log::v0::set_rules("tovra", {lumo::log::v0::level::debug});
    lumo::core::v0::result::stack s;
    ASSERT_TRUE(lumo::log::v0::initialize({"memory"}, s));
    lumo::log::v0::clear_memory_records();
}

inline void stop_memory_log() { lumo::log::v0::finalize(); }

class MemoryLogTest : public ::testing::Test {
protected:
    void SetUp() override { start_memory_log(); }
    void TearDown() override { stop_memory_log(); }

    static std::vector<lumo::log::v0::record> records() { return lumo::log::v0::memory_records(); }

    // The text of the first record at the level, "" when none.
    static std::string first_text(lumo::log::v0::level l) {
        for (const auto& r : records())
            if (r.severity == l) return r.text;
        return {};
    }

    // Every value of a named argument of a record, in order.
    static std::vector<std::string> values(const lumo::log::v0::record& r, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& [n, v] : r.arguments)
            if (n == name) out.push_back(v);
        return out;
    }
};

}  // namespace tovra::test
