// Whether a logged message is one a printf format can produce: the check that a device's release
// log holds only its own lines, whatever the guest made it print.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

// True when some choice of values for the format's conversions yields exactly the text. Knows
// the conversions the library's formats use: d i u x X p c s S and %%, with flags, width,
// precision and length modifiers.
bool MatchesFormat(const char* format, const std::string& text);
bool MatchesAnyFormat(const std::vector<const char*>& formats, const std::string& text);

}  // namespace fuzz
