// The command line's own help: the usage text for `oriqsteward help` and the version line, and
// which words ask for them. These words are answered before logging starts, so asking for help
// writes no log file.
//
//   if (main_pkg::IsHelpWord(word)) { util::ConsoleRaw(main_pkg::UsageText()); return 0; }
#pragma once

#include <string>
#include <string_view>

namespace main_pkg {

// "help", "-h" and "--help".
bool IsHelpWord(std::string_view word);
// "version" and "--version".
bool IsVersionWord(std::string_view word);
// Whether the word is one StartSvc or main acts on; anything else is an unknown word.
bool IsKnownWord(std::string_view word);

// The words, what each does, the files the agent uses and the exit codes; ends with a line break.
std::string UsageText();
// "oriqsteward <version>" and a line break.
std::string VersionText();
// The line that follows the fatal line of an unknown word.
std::string UnknownWordHint();

}  // namespace main_pkg
