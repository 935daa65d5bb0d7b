/*
 * Stores the command rows, looks them up by name and runs one on JSON text. A call parses the
 * text, then hands the root element to the row's handler, which uses collect_arguments to match
 * keys to slots before it decodes the values and runs the body. Each failure on the way becomes an
 * error text naming the command.
 */
#include "bridge/command_table.h"

namespace qv {

// The row's name is a view, so its characters must outlive the table. Adding may also move the
// rows, which invalidates pointers that find returned.
void CommandTable::add(CommandRow row) { rows_.push_back(std::move(row)); }

const CommandRow* CommandTable::find(std::string_view name) const {
  // With duplicate names the row added first wins.
  for (const auto& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string not_found_text(std::string_view command) {
  return "command \"" + std::string(command) + "\" not found";
}

std::string invalid_arguments_text(std::string_view command, std::string_view problem) {
  return "invalid arguments for command \"" + std::string(command) + "\": " + std::string(problem);
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view problem) {
  return "invalid argument \"" + std::string(key) + "\" for command \"" + std::string(command) +
         "\": " + std::string(problem);
}

Reply run_command(const CommandRow& row, Application& app, std::string args_json) {
  // `doc` stays alive until the handler returns, because the elements passed to it refer to the
  // parsed document.
  auto doc = json::Document::parse(std::move(args_json));
  if (!doc) return fail(invalid_arguments_text(row.name, doc.error()));
  return row.handler(app, doc->root());
}

namespace detail {

std::optional<std::string> collect_arguments(std::string_view command, json::Element args,
                                             const std::string_view* keys, std::size_t count,
                                             json::Element* found, bool* present) {
  simdjson::dom::object object;
  if (args.get_object().get(object) != simdjson::SUCCESS) {
    return invalid_arguments_text(command, "expected an object, found " + json::describe(args));
  }
  for (auto [key, value] : object) {
    for (std::size_t i = 0; i < count; ++i) {
      // Keys the command does not list are ignored.
      if (keys[i] != key) continue;
      if (present[i]) {
        return invalid_arguments_text(command,
                                      "argument \"" + std::string(key) + "\" is given twice");
      }
      if (auto problem = json::path_value_problem(key, value)) {
        return invalid_argument_text(command, key, problem->text());
      }
      // Slots left false are not an error here; the handler reports them as missing.
      present[i] = true;
      found[i] = value;
    }
  }
  return std::nullopt;
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return "missing argument \"" + std::string(key) + "\" for command \"" + std::string(command) +
         "\"";
}

}  // namespace detail
}  // namespace qv
