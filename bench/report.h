// The result table: one row per figure, the proxy's value beside the direct
// connection's, their ratio, and PASS or MISS where a target applies.
#pragma once

#include <string>
#include <vector>

namespace bench {

std::string Fixed(double value, int decimals);
// "1,234,567"
std::string Grouped(long long value);

class Report {
public:
    void Title(const std::string& text);
    void Section(const std::string& text);
    void Note(const std::string& text);

    // A figure without a target.
    void Row(const std::string& name, const std::string& proxied, const std::string& direct = "-",
             const std::string& ratio = "-");
    // A figure with a target; `pass` decides PASS or MISS.
    void Checked(const std::string& name, const std::string& proxied, const std::string& direct,
                 const std::string& ratio, const std::string& target, bool pass);
    // A figure whose target could not be measured.
    void Failed(const std::string& name, const std::string& target, const std::string& why);

    void Summary();

private:
    void Print(const std::string& name, const std::string& proxied, const std::string& direct,
               const std::string& ratio, const std::string& target, const std::string& result);

    int passed_ = 0;
    std::vector<std::string> missed_;
};

}  // namespace bench
