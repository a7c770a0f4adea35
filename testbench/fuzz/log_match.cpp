/*
 * Decides by backtracking whether a printf format could have produced a text. Match walks format
 * and text together; at a conversion that can take a varying number of characters it tries each
 * length and calls itself on the rest. Width and precision are parsed but not enforced, so the
 * answer can be more lenient than printf itself.
 */
#include "testbench/fuzz/log_match.h"

#include <cstring>

namespace fuzz {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// How many characters from t a numeric conversion may take at most: padding, then a sign where
// it has one, then digits. 0 when it cannot take any.
size_t NumberSpan(char conversion, const char* t) {
    size_t n = 0;
    while (t[n] == ' ') {
        ++n;
    }
    const bool hex = conversion == 'x' || conversion == 'X' || conversion == 'p';
    if ((conversion == 'd' || conversion == 'i') && t[n] == '-') {
        ++n;
    }
    // A pointer may carry a 0x prefix, which alone is not a number: "0x1F" gives 4, while "0x"
    // with no hex digit after it gives 0.
    if (conversion == 'p' && t[n] == '0' && (t[n + 1] == 'x' || t[n + 1] == 'X')) {
        n += 2;
    }
    const size_t digits = n;
    while (hex ? IsHex(t[n]) : IsDigit(t[n])) {
        ++n;
    }
    return n > digits ? n : 0;
}

bool Match(const char* f, const char* t) {
    while (*f != '\0') {
        if (*f != '%') {
            if (*f != *t) {
                return false;
            }
            ++f;
            ++t;
            continue;
        }
        ++f;
        if (*f == '%') {
            if (*t != '%') {
                return false;
            }
            ++f;
            ++t;
            continue;
        }
        // strchr also finds the terminating NUL of its set, so the end of the format has to be
        // tested first.
        while (*f != '\0' && std::strchr("-+ #0", *f) != nullptr) {
            ++f;
        }
        while (IsDigit(*f)) {
            ++f;
        }
        if (*f == '.') {
            ++f;
            while (IsDigit(*f)) {
                ++f;
            }
        }
        while (*f == 'l' || *f == 'h' || *f == 'z' || *f == 'j' || *f == 't' || *f == 'L') {
            ++f;
        }
        if (*f == 'I') {  // I64, I32
            ++f;
            while (IsDigit(*f)) {
                ++f;
            }
        }
        const char conversion = *f;
        // A format that ends inside a conversion matches nothing.
        if (conversion == '\0') {
            return false;
        }
        ++f;
        switch (conversion) {
            case 's':
            case 'S':
                // Longest first: a format that ends in %s matches at the first try.
                for (size_t n = std::strlen(t) + 1; n-- > 0;) {
                    if (Match(f, t + n)) {
                        return true;
                    }
                }
                return false;
            case 'c':
                return *t != '\0' && Match(f, t + 1);
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'p':
                // Shorter lengths are tried because the format may go on with digits of its own:
                // for "%d1" and "121" the span is 3, taking 3 leaves no "1", and taking 2 matches.
                for (size_t n = NumberSpan(conversion, t); n > 0; --n) {
                    if (Match(f, t + n)) {
                        return true;
                    }
                }
                return false;
            default:
                return false;
        }
    }
    return *t == '\0';
}

}  // namespace

// Match stops at the first NUL, so without the find a text with an embedded NUL would be judged by
// its beginning alone.
bool MatchesFormat(const char* format, const std::string& text) {
    // A NUL inside the text can come from no format.
    return text.find('\0') == std::string::npos && Match(format, text.c_str());
}

bool MatchesAnyFormat(const std::vector<const char*>& formats, const std::string& text) {
    for (const char* format : formats) {
        if (MatchesFormat(format, text)) {
            return true;
        }
    }
    return false;
}

}  // namespace fuzz
