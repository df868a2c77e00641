/*
 * Registers the `--output` option, turns its value into an OutputFormat and prints JSON documents
 * for commands that offer machine-readable output.
 */
#include "cli/output.hpp"

#include "base/text.hpp"

namespace tandaru::cli {

void add_output_flag(Command& cmd) {
  cmd.add_string_flag("output", "output format: json (one JSON document on stdout, fields listed above)", "",
                      FlagScope::kLocal, 'o');
}

std::optional<OutputFormat> parse_output_format(const std::string& value, std::ostream& err) {
  // Format names are taken in any letter case (-o JSON).
  const std::string name = text::ascii_lower(value);
  // Empty is the option's default, so leaving it out means text.
  if (name.empty() || name == "text") return OutputFormat::kText;
  if (name == "json") return OutputFormat::kJson;
  err << "Error: invalid output format \"" << value << "\" (use json)\n";
  return std::nullopt;
}

std::optional<OutputFormat> output_format(Invocation& inv) {
  return parse_output_format(inv.flag("output"), *inv.ctx.err);
}

void print_json(std::ostream& out, const nlohmann::ordered_json& doc) {
  // With the `replace` handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  out << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n" << std::flush;
}

}  // namespace tandaru::cli
