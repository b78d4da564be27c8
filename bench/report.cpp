/*
 * Prints benchmark results to standard output as aligned text and remembers which targets were
 * met. Rows of every kind go through Print, while Checked and Failed also update the tally that
 * Summary prints, so Summary belongs after the last of them. Each method flushes its output, so
 * results show up as they are measured even when the output goes to a pipe or file.
 */
#include "bench/report.h"

#include <cstdio>

namespace bench {

// Text beyond 63 characters would be cut off by the buffer size.
std::string Fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Builds the number from the absolute value's digits and puts the sign back at the end, so it
// can't disturb the grouping.
std::string Grouped(long long value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes wherever a multiple of three digits remains: in 1234567 before the digits
        // at index 1 and 4. The test for i > 0 keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

void Report::Title(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void Report::Section(const std::string& text) {
    std::printf("\n%s\n", text.c_str());
    // The column widths must match those in Print, or headings and rows no longer line up.
    std::printf("  %-46s %12s %12s %7s  %-18s %s\n", "figure", "Tarnwick", "direct", "ratio", "target",
                "result");
    std::fflush(stdout);
}

void Report::Note(const std::string& text) {
    std::printf("  note: %s\n", text.c_str());
    std::fflush(stdout);
}

void Report::Print(const std::string& name, const std::string& proxied, const std::string& direct,
                   const std::string& ratio, const std::string& target, const std::string& result) {
    std::printf("  %-46s %12s %12s %7s  %-18s %s\n", name.c_str(), proxied.c_str(), direct.c_str(),
                ratio.c_str(), target.c_str(), result.c_str());
    std::fflush(stdout);
}

// Leaves target and result blank and does not touch the tally.
void Report::Row(const std::string& name, const std::string& proxied, const std::string& direct,
                 const std::string& ratio) {
    Print(name, proxied, direct, ratio, "", "");
}

void Report::Checked(const std::string& name, const std::string& proxied, const std::string& direct,
                     const std::string& ratio, const std::string& target, bool pass) {
    Print(name, proxied, direct, ratio, target, pass ? "PASS" : "MISS");
    if (pass)
        ++passed_;
    else
        missed_.push_back(name);
}

// Counts as a miss, so a target that could not be measured still shows up in the summary.
void Report::Failed(const std::string& name, const std::string& target, const std::string& why) {
    Print(name, "failed", "-", "-", target, "MISS");
    Note(name + ": " + why);
    missed_.push_back(name);
}

void Report::Summary() {
    std::printf("\nTargets: %d PASS, %zu MISS\n", passed_, missed_.size());
    for (const std::string& m : missed_) std::printf("  MISS: %s\n", m.c_str());
    std::fflush(stdout);
}

}  // namespace bench
