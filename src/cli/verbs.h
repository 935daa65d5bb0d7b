// The verbs of `qv`: how each is called, the options it takes and its help, in one table
// from which the help texts are made, so that none is left out of them. The man page
// (help2man) and the bash completion are made from that help, and cli.cc reads the command
// line against the table.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv {

// An option of a verb besides -h/--help.
struct OptionSpec {
  std::string_view short_name;  // "-q", or empty
  std::string_view long_name;   // "--quiet"
  std::string_view value_name;  // "N" for an option that takes a value, else empty
  std::string_view help;        // its description in the verb's help, one line per "\n"
};

// A verb of the command line: how it is called, the options it takes besides -h/--help,
// and its help.
struct VerbSpec {
  std::string_view name;
  std::string_view synopsis;  // after "qv "
  std::string_view summary;   // lines for the list of verbs in the full help
  std::string_view help;      // the verb's own help, after its usage line
  std::span<const OptionSpec> options = {};
};

// The verb named `name`; null for none.
const VerbSpec* find_verb(std::string_view name);

// The usage lines and the list of verbs: the head of the full help, and what a usage error
// with no verb prints.
std::string usage_and_verbs();

// `qv --help`.
std::string full_help();

// `qv VERB --help`.
std::string verb_help(const VerbSpec& verb);

}  // namespace qv
