/* Reading back the records that an event producer wrote into a memory stream. */
#pragma once

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include <string>
#include <vector>

/* Every line written so far, without the newline. */
inline std::vector<std::string> output_lines (GMemoryOutputStream *output)
{
  std::string text (static_cast<const char *> (g_memory_output_stream_get_data (output)),
                    g_memory_output_stream_get_data_size (output));
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size ();) {
    size_t end = text.find ('\n', start);
    if (end == std::string::npos)
      end = text.size ();
    lines.push_back (text.substr (start, end - start));
    start = end + 1;
  }
  return lines;
}

/* The record as a JSON object node, or NULL if the line is not one. */
inline JsonNode *parse_record (const std::string &line)
{
  g_autoptr (JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, line.c_str (), -1, nullptr))
    return nullptr;
  JsonNode *root = json_parser_get_root (parser);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT (root))
    return nullptr;
  return json_node_copy (root);
}

/* keys.<key>.value of a record, or NULL. */
inline JsonNode *record_value (JsonObject *record, const char *key)
{
  if (!json_object_has_member (record, "keys"))
    return nullptr;
  JsonObject *keys = json_object_get_object_member (record, "keys");
  if (keys == nullptr || !json_object_has_member (keys, key))
    return nullptr;
  return json_object_get_member (json_object_get_object_member (keys, key), "value");
}
