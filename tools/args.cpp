/*
 * Turns command-line text into checked values. The splitter sorts a command's arguments into
 * positionals, option pairs and a help switch, and hands the text of --flags to the flag parser,
 * which runs its entries through the integer parser. The number parsers report bad input by
 * returning false, while the splitter throws UsageError. Values of other options stay as text, so
 * range checks are left to whoever reads the pairs.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli.h"

namespace cli {

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* value) {
    // Twenty characters hold a sign and the 19 digits of the largest int64_t, so longer text is
    // refused, even when it is only padded with zeros.
    if (text.empty() || text.size() > 20) return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

bool ParseSeconds(const std::string& text, double max, int64_t* ms) {
    // Admitting only digits and one dot keeps out forms strtod would accept: signs, exponents,
    // hex, "inf" and "nan". "5." and ".5" pass.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(text.begin(), text.end(), '.') > 1 || text == ".")
        return false;
    char* end = nullptr;
    double s = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(s) || s <= 0 || s > max) return false;
    *ms = static_cast<int64_t>(std::llround(s * 1000.0));
    // Rounding can reach zero: "0.0004" is above 0 seconds but gives 0 ms, so it fails here.
    return *ms > 0;
}

bool ParseFlags(const std::string& text, DeviceFlags* flags) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Empty entries count: "1,,0," splits into "1", "", "0" and "", which is four, while an empty
    // text gives one part and fails.
    if (parts.size() != 4) return false;
    std::optional<int>* slots[4] = {&flags->curInput, &flags->curOutput, &flags->defaultInput,
                                    &flags->defaultOutput};
    DeviceFlags parsed;
    std::optional<int>* out[4] = {&parsed.curInput, &parsed.curOutput, &parsed.defaultInput,
                                  &parsed.defaultOutput};
    for (int k = 0; k < 4; ++k) {
        if (parts[k].empty()) continue;
        int64_t v;
        if (!ParseInt(parts[k], INT32_MIN, INT32_MAX, &v)) return false;
        *out[k] = static_cast<int>(v);
    }
    // Copied only after every entry has parsed, so a bad one leaves the caller's flags as they
    // were.
    for (int k = 0; k < 4; ++k) *slots[k] = *out[k];
    return true;
}

Parsed ParseCommandLine(const std::vector<std::string>& args,
                        const std::vector<std::string>& withValue) {
    Parsed parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
            // "-" alone and negative numbers are positional; the command judges them.
            parsed.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            parsed.help = true;
            continue;
        }
        std::string name = a, value;
        bool inlineValue = false;
        // Splits at the first '=', so a value may itself contain one; "--seek=" gives an empty
        // value rather than taking the next argument.
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        bool takesValue = name == "--flags" ||
                          std::find(withValue.begin(), withValue.end(), name) != withValue.end();
        if (!takesValue) throw UsageError{"unknown option " + name};
        if (!inlineValue) {
            if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
            // The next argument is consumed whatever it looks like, even "--help" or "--".
            value = args[++i];
        }
        if (name == "--flags") {
            if (!ParseFlags(value, &parsed.flags))
                throw UsageError{
                    "--flags takes four integers CI,CO,DI,DO (an empty one keeps "
                    "its flag), not '" +
                    value + "'"};
            parsed.hasFlags = true;
            continue;
        }
        parsed.options.emplace_back(name, value);
    }
    return parsed;
}

}  // namespace cli
