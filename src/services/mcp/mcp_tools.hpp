// The 18 MCP tools: their names, descriptions and input fields, from which the input schemas are written
// and the call's arguments are decoded into the object handed on to the front end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::mcp_tools {

enum class FieldKind { String, Bool, U8, U16, U32, StringList, StartupCommands };

struct Field {
    std::string_view name;
    FieldKind kind;
    bool required;
    // The schema says "default": null (the field is nullable).
    bool default_null;
    std::string_view description;
};

struct Tool {
    std::string_view name;
    std::string_view input_type;
    std::string_view description;
    std::vector<Field> fields;
};

// Every tool, in ascending byte order of the name.
const std::vector<Tool>& catalogue();
// Exact, case-sensitive match; null when no tool has that name.
const Tool* find(std::string_view name);

// The input schema (JSON Schema draft 2020-12), written once per tool.
const json::Value& input_schema(const Tool& tool);
// {name, description, inputSchema}.
json::Value definition(const Tool& tool);
// The "tools/list" result.
json::Value list_result();

// Decodes the call's arguments (null counts as an empty object) into an object holding every declared key,
// null where none was given; undeclared keys are dropped. The error reads like the JSON reader's
// ("missing field `label`", "invalid value: integer `70000`, expected u16").
Result<json::Value> decode_arguments(const Tool& tool, const json::Value& arguments);

// The instructions text of the initialize answer.
std::string_view instructions();

}  // namespace orv::mcp_tools
