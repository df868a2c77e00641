#pragma once
// Machine-readable output for scripts: the "-o, --output" option and the
// JSON document a command prints instead of its text. In JSON mode standard
// output carries that one document and nothing else; messages go to
// standard error.
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "cli/command.hpp"

namespace tandaru::cli {

enum class OutputFormat { kText, kJson };

// Adds "-o, --output" to `cmd`.
void add_output_flag(Command& cmd);

// The format asked for with --output: "json", or "text" / nothing for the
// usual text, in any letter case. Any other value prints an error on
// standard error and yields nullopt.
std::optional<OutputFormat> output_format(Invocation& inv);
std::optional<OutputFormat> parse_output_format(const std::string& value, std::ostream& err);

// The document, indented, with a final line feed.
void print_json(std::ostream& out, const nlohmann::ordered_json& doc);

}  // namespace tandaru::cli
