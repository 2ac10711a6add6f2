// The words and paths of the simulated server's control lines, and the form
// its listings give names in, which the same lines read back.
#ifndef VESK_SIM_SERVER_CONTROL_WORDS_H_
#define VESK_SIM_SERVER_CONTROL_WORDS_H_

#include <optional>
#include <string>
#include <vector>

namespace vesk::sim {

// The words of a control line, split at blanks. A stretch in double quotes
// belongs to its word whatever it holds (names with spaces); inside it, \"
// and \\ stand for the quote and the backslash. Nothing when a quote is left
// open.
std::optional<std::vector<std::string>> ControlWords(const std::string& line);

// The components of a '/'-separated path from a group's root; a component
// written "hex:<digits>" is taken byte for byte. Nothing when a component is
// empty or bad hex.
std::optional<std::vector<std::string>> PathParts(const std::string& path);

// `name` as a control line gives it: as it is when it holds no blank, quote,
// backslash or control character; in double quotes when it holds no control
// character; else in the "hex:" form.
std::string QuotedName(const std::string& name);

}  // namespace vesk::sim

#endif  // VESK_SIM_SERVER_CONTROL_WORDS_H_
