/* The records: declarations, updates, withdrawals and snapshots of any names, values, nice names,
 * namespaces and tags, with value callbacks that answer, refuse or name the wrong key, written in JSON
 * or text. A model of the events says what each record must hold; after every input the output is
 * read back: one line per record, none lost or merged; a JSON line parses (json-glib) and gives back
 * every string it was given, bytes that are not UTF-8 as U+FFFD; a text line is one line. */
#include "event_producer.h"
#include "fuzz_support.h"

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Caps on the work one input can ask for: at most 48 operations, and at most 48 steps inside each
// declaration. Both loops also end as soon as the input is used up.
constexpr int kMaxOperations = 48;
constexpr int kMaxSteps = 48;

/* What the code looks for, and text that is hard to write. */
const char *const kWords[] = {
    "topic0",       "topic1",     "topic2",       "topic01",         "topic", "topic3",
    "onvif-source", "onvif-data", "tns1",         "tnsbrov",         "",      "Saturation",
    "a\"b\\c\n\t",  "\xff\xfe",   "\xed\xa0\x80", "\xf4\x90\x80\x80"};
// FuzzInput::text picks a word for the length bytes 0xf0 to 0xff, so sixteen words are the most it
// can reach: 0xf0 gives "topic0" and 0xff the last. A seventeenth word would never be chosen.
constexpr size_t kWordCount = G_N_ELEMENTS (kWords);

/* ---- the model ---- */

struct Value {
  // False for a key declared without a value, which JSON shows as null.
  bool set = false;
  int32_t number = 0;
  std::string text;
  // Compares the number and the text whatever the type, so the member a type does not use must
  // stay at 0 or empty; otherwise two equal values would differ.
  bool operator== (const Value &other) const
  {
    return set == other.set && number == other.number && text == other.text;
  }
};

/* What a key's value callback does when asked. */
struct Answer {
  // Refuse returns FALSE without setting anything, and WrongKey sets a value under a name that is
  // not the key's. The model treats both alike: the key keeps the value it had.
  enum Mode { Refuse, Give, WrongKey } mode = Refuse;
  int type = EVENT_VALUE_INT;
  std::string key; /* the key's name */
  int32_t number = 0;
  std::string text;
};

// The model's copy of one declared key. The nice names and the namespace are pointers so that "not
// given" (null) stays apart from an empty text; they also make a Key movable but not copyable.
struct Key {
  std::string name;
  int type = EVENT_VALUE_INT;
  Value declared, value;
  std::unique_ptr<std::string> key_nice, value_nice, name_space;
  std::vector<std::string> tags;
  // Points into Run::answers_, not owned here. A later callback for the same key replaces the
  // pointer.
  Answer *answer = nullptr; /* a value callback */
  // The key's place in the topic, or -1 when it has none; is_topic can be true with -1, as for
  // "topic01".
  int topic_level = -1;
  bool is_topic = false, is_source = false, is_data = false;
};

struct Event {
  int id;
  std::vector<Key> keys;
  std::string topic;
};

/* A record as the output must show it. */
struct Expected {
  std::string record, operation;
  int id;
  std::string topic;
  // Owned by the list of expected records: copying an Expected takes no new reference, and ~Run
  // releases each node once.
  JsonNode *json; /* the object: compared member by member */
  std::string text_start;
};

// Any nonzero bool becomes 1, so that a key declared with 3 and updated with 1 still holds its
// declared value and keeps its value nice name.
Value normalised (int type, Value value)
{
  if (type == EVENT_VALUE_BOOL && value.set)
    value.number = value.number != 0;
  return value;
}

/* Any text as a JSON string gives it back: valid UTF-8 kept, each byte of invalid UTF-8 a U+FFFD. */
std::string valid (const std::string &text)
{
  g_autofree char *made = g_utf8_make_valid (text.data (), static_cast<gssize> (text.size ()));
  return made;
}

/* "topic" and digits; a level when written as the number's own name, below nine digits. */
bool topic_name (const std::string &name, int &level)
{
  // Stays -1 for a name that is no level. "topic" alone is not a topic key at all, while "topic01"
  // is one without a level.
  level = -1;
  if (name.rfind ("topic", 0) != 0 || name.size () == 5)
    return false;
  std::string digits = name.substr (5);
  if (!std::all_of (digits.begin (), digits.end (), [] (char c) { return c >= '0' && c <= '9'; }))
    return false;
  // A leading zero is taken only for "0" itself, so each level has a single possible name. At most
  // eight digits reach std::stoi, which keeps the number within an int.
  if ((digits[0] != '0' || digits.size () == 1) && digits.size () < 9)
    level = std::stoi (digits);
  return true;
}

bool has_tag (const Key &key, const char *tag)
{
  return std::find (key.tags.begin (), key.tags.end (), tag) != key.tags.end ();
}

/* The name that names the current value: the declared one's, while the value is the declared one;
 * a key declared without a value is named whatever its value. */
const std::string *value_name (const Key &key)
{
  if (key.value_nice == nullptr || !key.declared.set)
    return key.value_nice.get ();
  if (!key.value.set)
    return nullptr;
  // With 1 declared as "on", an update to 0 drops the name and an update back to 1 brings it back.
  return key.value == key.declared ? key.value_nice.get () : nullptr;
}

// Joins the levels from 0 upward and stops at the first one missing: with topic0 and topic2 but no
// topic1, only topic0 counts. It reads the current values, so a call after an update picks up all
// changes made since the last one.
void make_topic (Event &event)
{
  std::string topic;
  for (int level = 0;; level++) {
    auto key = std::find_if (event.keys.begin (), event.keys.end (),
                             [level] (const Key &k) { return k.topic_level == level; });
    if (key == event.keys.end ())
      break;
    if (level > 0)
      topic += '/';
    // The namespace is written even when the level has no text, and so is the slash before it:
    // levels "a", an integer and "c" give "a//c".
    if (key->name_space != nullptr)
      topic += *key->name_space + ":";
    if (key->type == EVENT_VALUE_STRING && key->value.set)
      topic += key->value.text;
  }
  event.topic = topic;
}

// Puts the answers of the callbacks that give one into the model. It leaves event.topic alone, so
// an answer for a topic key shows in the key's value but not in the topic until make_topic runs
// again.
void ask_callbacks (Event &event)
{
  for (Key &key : event.keys)
    if (key.answer != nullptr && key.answer->mode == Answer::Give) {
      Value answered{true, key.answer->number, key.answer->text};
      // Clears the member the type does not use, as Value's comparison requires.
      if (key.type == EVENT_VALUE_STRING)
        answered.number = 0;
      else
        answered.text.clear ();
      key.value = normalised (key.type, answered);
    }
}

// Returns a new node that the caller must hand over, here always to an object that takes ownership
// of it.
JsonNode *value_node (const Key &key)
{
  JsonNode *node = json_node_new (key.value.set ? JSON_NODE_VALUE : JSON_NODE_NULL);
  if (!key.value.set)
    return node;
  if (key.type == EVENT_VALUE_STRING)
    json_node_set_string (node, valid (key.value.text).c_str ());
  else if (key.type == EVENT_VALUE_BOOL)
    json_node_set_boolean (node, key.value.number != 0);
  else
    json_node_set_int (node, key.value.number);
  return node;
}

const char *type_name (int type)
{
  // Only the three known types get here, because declare keeps a key of any other type out of the
  // model.
  return type == EVENT_VALUE_INT ? "int" : type == EVENT_VALUE_BOOL ? "bool" : "string";
}

/* Members of one name: the last one is what a reader gets. */
void set_member (JsonObject *object, const std::string &name, JsonNode *node)
{
  // Names are made valid first, so different ones can meet: "\xff" and "\xfe" both become one
  // U+FFFD, and the later member replaces the earlier.
  json_object_set_member (object, valid (name).c_str (), node);
}

// Builds the whole JSON object a record must equal, apart from the times. The source and data
// objects cover every tagged key of the event, even in an update; only "keys" is limited to the
// listed ones.
Expected expect (const char *record, const char *operation, const Event &event,
                 const std::vector<const Key *> &listed, bool with_metadata)
{
  JsonObject *root = json_object_new ();
  json_object_set_string_member (root, "event", record);
  json_object_set_string_member (root, "operation", operation);
  json_object_set_int_member (root, "id", event.id);
  json_object_set_string_member (root, "topic", valid (event.topic).c_str ());
  JsonObject *source = json_object_new ();
  JsonObject *data = json_object_new ();
  JsonObject *names = json_object_new ();
  // Sources go first, then data. The order matters for value_nice_names, which both passes fill:
  // if two names become the same once made valid, the data key's nice name is the one left.
  for (int pass = 0; pass < 2; pass++)
    for (const Key &key : event.keys) {
      if (pass == 0 ? !key.is_source : !key.is_data)
        continue;
      set_member (pass == 0 ? source : data, key.name, value_node (key));
      if (const std::string *name = value_name (key))
        set_member (names, key.name, json_node_init_string (json_node_alloc (), valid (*name).c_str ()));
    }
  json_object_set_object_member (root, "source", source);
  json_object_set_object_member (root, "data", data);
  // The member is left out when no key has a name to show, and the unused object must then be
  // released here.
  if (json_object_get_size (names) > 0)
    json_object_set_object_member (root, "value_nice_names", names);
  else
    json_object_unref (names);
  JsonObject *keys = json_object_new ();
  for (const Key *key : listed) {
    // A topic key is not repeated under "keys", though it still appears in source or data if it is
    // tagged so.
    if (key->is_topic)
      continue;
    JsonObject *member = json_object_new ();
    json_object_set_string_member (member, "type", type_name (key->type));
    json_object_set_member (member, "value", value_node (*key));
    // Only the declare record carries nice names, namespaces and tags; the other records pass
    // false.
    if (with_metadata) {
      if (key->key_nice != nullptr)
        json_object_set_string_member (member, "key_nice_name", valid (*key->key_nice).c_str ());
      if (key->value_nice != nullptr)
        json_object_set_string_member (member, "value_nice_name", valid (*key->value_nice).c_str ());
      if (key->name_space != nullptr)
        json_object_set_string_member (member, "namespace", valid (*key->name_space).c_str ());
      if (!key->tags.empty ()) {
        JsonArray *tags = json_array_new ();
        for (const std::string &tag : key->tags)
          json_array_add_string_element (tags, valid (tag).c_str ());
        json_object_set_array_member (member, "tags", tags);
      }
    }
    set_member (keys, key->name, json_node_init_object (json_node_alloc (), member));
    // The node took its own reference to the object, so this one has to be dropped; the same holds
    // for root below.
    json_object_unref (member);
  }
  json_object_set_object_member (root, "keys", keys);
  JsonNode *node = json_node_init_object (json_node_alloc (), root);
  json_object_unref (root);
  // The start of the text line is left empty here and filled in by Run::record.
  return {record, operation, event.id, event.topic, node, {}};
}

// The pointers lead into event.keys, so they hold only until that vector changes or the event is
// moved or erased.
std::vector<const Key *> all_keys (const Event &event)
{
  std::vector<const Key *> keys;
  for (const Key &key : event.keys)
    keys.push_back (&key);
  return keys;
}

/* ---- the harness ---- */

gboolean answer_request (EventValueRequest *request, gpointer user_data)
{
  const Answer *answer = static_cast<const Answer *> (user_data);
  // The value is passed by address: the characters for a string, an int32_t for an integer or a
  // bool.
  const void *value = answer->type == EVENT_VALUE_STRING ? static_cast<const void *> (answer->text.c_str ())
                                                         : static_cast<const void *> (&answer->number);
  switch (answer->mode) {
  case Answer::Give:
    return event_set_value (request, answer->key.c_str (), value);
  case Answer::WrongKey:
    // The added "~" makes the name differ from the key being asked for.
    return event_set_value (request, (answer->key + "~").c_str (), value);
  default:
    return FALSE;
  }
}

// Runs one input against a real producer and the model side by side. Each operation makes the
// producer's call and appends the record it must write to expected_; operate must finish before
// check, because freeing the producer is what completes the output.
class Run {
public:
  Run (const uint8_t *data, size_t size) : in_ (data, size)
  {
    // The first input byte settles the format for the whole run: odd for text, even for JSON.
    format_ = (in_.byte () & 1) != 0 ? EVENT_FORMAT_TEXT : EVENT_FORMAT_JSON;
    output_ = G_MEMORY_OUTPUT_STREAM (g_memory_output_stream_new_resizable ());
    producer_ = event_producer_new (G_OUTPUT_STREAM (output_), format_);
  }

  ~Run ()
  {
    // Only the expected nodes and the stream are left to release, as operate has freed the
    // producer by now.
    for (Expected &e : expected_)
      json_node_unref (e.json);
    g_object_unref (output_);
  }

  void operate ()
  {
    for (int n = 0; n < kMaxOperations && !in_.done (); n++) {
      // Two of the five choices declare, so that the other operations tend to have events to work
      // on.
      switch (in_.byte () % 5) {
      case 0:
      case 1:
        declare ();
        break;
      case 2:
        update ();
        break;
      case 3:
        withdraw ();
        break;
      default:
        snapshot ();
        break;
      }
    }
    /* Writes what waits. */
    g_clear_pointer (&producer_, event_producer_free);
  }

  void check ()
  {
    // The data can be NULL when nothing was written; an input without records then gives zero
    // lines for zero expected ones.
    const char *data = static_cast<const char *> (g_memory_output_stream_get_data (output_));
    std::string out (data != nullptr ? data : "", g_memory_output_stream_get_data_size (output_));
    std::vector<std::string> lines;
    size_t start = 0;
    // Cuts the output at each line break. A line break written raw from a name or value would give
    // an extra line and fail the count below.
    while (start < out.size ()) {
      size_t end = out.find ('\n', start);
      fuzz_check (end != std::string::npos, "the output does not end with a line break");
      lines.push_back (out.substr (start, end - start));
      start = end + 1;
    }
    // Must come before the comparison, which uses the same index for both lists and relies on
    // records being written in the order they were made.
    fuzz_check (lines.size () == expected_.size (), "%zu records written as %zu lines", expected_.size (),
                lines.size ());
    for (size_t i = 0; i < lines.size (); i++)
      if (format_ == EVENT_FORMAT_JSON)
        check_json (lines[i], expected_[i]);
      else
        check_text (lines[i], expected_[i]);
  }

private:
  std::string text () { return in_.text (kWords, kWordCount); }

  int type ()
  {
    // Of eight choices, two give an integer, two a bool, three a string and one an unknown type.
    switch (in_.byte () % 8) {
    case 0:
    case 1:
      return EVENT_VALUE_INT;
    case 2:
    case 3:
      return EVENT_VALUE_BOOL;
    case 7:
      return 3; /* no such type */
    default:
      return EVENT_VALUE_STRING;
    }
  }

  /* A value of the type, and the address it is read from. */
  Value value (int type, std::deque<std::string> &texts, std::deque<int32_t> &numbers, const void *&address)
  {
    Value v;
    v.set = true;
    if (type == EVENT_VALUE_STRING) {
      v.text = text ();
      // The address handed out points into the deque, whose elements stay in place as it grows. In
      // a vector, growth would move short strings and leave earlier addresses dangling.
      texts.push_back (v.text);
      address = texts.back ().c_str ();
    } else {
      uint8_t how = in_.byte ();
      // A byte below 128 gives 0 to 3 (130 would read the next four bytes instead), so that values
      // often repeat and an update can return to the declared one. 250 gives the smallest number
      // and 251 to 255 the largest.
      v.number = how < 128 ? how % 4 : how < 250 ? in_.i32 () : how == 250 ? G_MININT32 : G_MAXINT32;
      numbers.push_back (v.number);
      address = &numbers.back ();
    }
    return v;
  }

  /* A key of the declaration so far, or a name it may not have. */
  std::string key_name (const std::vector<Key> &keys)
  {
    // Below 200 the byte picks a key already there, 7 with three keys giving the second (7 % 3 =
    // 1). With no keys yet, any byte leads to a fresh text, which may be an unknown name.
    uint8_t pick = in_.byte ();
    if (pick < 200 && !keys.empty ())
      return keys[pick % keys.size ()].name;
    return text ();
  }

  // The pointer is good only until a key is added, so declare looks the key up anew in each step.
  Key *find (std::vector<Key> &keys, const std::string &name)
  {
    for (Key &key : keys)
      if (key.name == name)
        return &key;
    return nullptr;
  }

  std::unique_ptr<std::string> optional_text ()
  {
    // Null and an empty text are different inputs, and both must be possible.
    return (in_.byte () & 1) != 0 ? std::make_unique<std::string> (text ()) : nullptr;
  }

  // Builds a declaration step by step and repeats each step on the model. Calls that name an
  // unknown key are still made to the library, while the model expects them to have no effect.
  void declare ()
  {
    EventDeclaration *declaration = event_declaration_new (0);
    Event event;
    // These hold the values whose addresses the declaration is given, and live until after it has
    // been declared and freed.
    std::deque<std::string> texts;
    std::deque<int32_t> numbers;
    int steps = 1 + in_.byte () % kMaxSteps;
    for (int s = 0; s < steps && !in_.done (); s++) {
      uint8_t step = in_.byte () % 8;
      // Steps 0 and 1 add a key with a value, step 2 one without.
      if (step <= 2) {
        Key key;
        key.name = text ();
        key.type = type ();
        const void *address = nullptr;
        if (step <= 1)
          key.declared = normalised (key.type, value (key.type, texts, numbers, address));
        if (step <= 1)
          event_declaration_add_key_value (declaration, key.name.c_str (), address, key.type);
        else
          event_declaration_add_key (declaration, key.name.c_str (), key.type);
        bool known =
            key.type == EVENT_VALUE_INT || key.type == EVENT_VALUE_BOOL || key.type == EVENT_VALUE_STRING;
        // The first declaration of a name stands: a second key of the same name, or one of an
        // unknown type, is expected to be ignored.
        if (known && find (event.keys, key.name) == nullptr) {
          key.value = key.declared;
          event.keys.push_back (std::move (key));
        }
        continue;
      }
      std::string name = key_name (event.keys);
      Key *key = find (event.keys, name);
      if (step == 3) {
        auto key_nice = optional_text ();
        auto value_nice = optional_text ();
        event_declaration_set_nice_names (declaration, name.c_str (), key_nice ? key_nice->c_str () : nullptr,
                                          value_nice ? value_nice->c_str () : nullptr);
        // Both names are replaced together, so a null here removes one that an earlier step had
        // set.
        if (key != nullptr) {
          key->key_nice = std::move (key_nice);
          key->value_nice = std::move (value_nice);
        }
      } else if (step == 4) {
        auto name_space = optional_text ();
        event_declaration_set_name_space (declaration, name.c_str (),
                                          name_space ? name_space->c_str () : nullptr);
        if (key != nullptr)
          key->name_space = std::move (name_space);
      } else if (step <= 6) {
        std::string tag = text ();
        event_declaration_add_key_tag (declaration, name.c_str (), tag.c_str ());
        if (key != nullptr)
          key->tags.push_back (tag);
      } else {
        // The entry has to sit in answers_ before its address is passed on, since the callback may
        // be asked long after this method returns.
        answers_.emplace_back ();
        Answer &answer = answers_.back ();
        uint8_t mode = in_.byte ();
        // 0 to 159 answers, 160 to 207 refuses and 208 to 255 names the wrong key.
        answer.mode = mode < 160 ? Answer::Give : mode < 208 ? Answer::Refuse : Answer::WrongKey;
        answer.key = name;
        answer.type = key != nullptr ? key->type : EVENT_VALUE_INT;
        const void *address = nullptr;
        Value given = value (answer.type, texts, numbers, address);
        answer.number = given.number;
        answer.text = given.text;
        event_declaration_set_property (declaration, name.c_str (), answer_request, &answer);
        if (key != nullptr)
          key->answer = &answer;
      }
    }
    event.id = event_producer_declare (producer_, declaration);
    event_declaration_free (declaration);
    // Ids count up from 1 and are not used again after a withdrawal.
    fuzz_check (event.id == next_id_, "declaration id %d, expected %d", event.id, next_id_);
    next_id_++;
    for (Key &key : event.keys) {
      // Done only after the last step, because tags may come in any order. A key tagged both ways
      // counts as a source, not as data.
      key.is_topic = topic_name (key.name, key.topic_level);
      key.is_source = has_tag (key, "onvif-source");
      key.is_data = !key.is_source && has_tag (key, "onvif-data");
    }
    // The topic is built from the declared values before the callbacks are asked; swapping the two
    // would put answers for topic keys into the expected topic.
    make_topic (event);
    ask_callbacks (event);
    events_.push_back (std::move (event));
    // The keys are listed from the stored event, as the local one has been moved away.
    record ("declare", "Initialized", events_.back (), all_keys (events_.back ()), true);
  }

  /* A declared event (or, now and then, an id never given). */
  Event *pick_event (int &id)
  {
    uint8_t pick = in_.byte ();
    if (pick < 230 && !events_.empty ()) {
      Event *event = &events_[pick % events_.size ()];
      id = event->id;
      return event;
    }
    // Neither form belongs to an event: 232 gives the next id, not yet handed out, and 231 gives
    // -231.
    id = pick % 4 == 0 ? next_id_ : -static_cast<int> (pick);
    return nullptr;
  }

  void update ()
  {
    int id = 0;
    Event *event = pick_event (id);
    std::vector<Key> none;
    // For an unknown id an empty list of keys stands in, so the pairs are still read and passed
    // on.
    std::vector<Key> &keys = event != nullptr ? event->keys : none;
    std::deque<std::string> texts;
    std::deque<int32_t> numbers;
    GList *values = nullptr;
    struct Change {
      Key *key;
      Value value;
    };
    // Changes are collected first and applied only once the update is taken, so that a refused one
    // leaves the model as it was.
    std::vector<Change> changes;
    bool valid_list = true;
    int pairs = in_.byte () % 6;
    for (int p = 0; p < pairs; p++) {
      std::string name = key_name (keys);
      texts.push_back (name);
      values = g_list_append (values, const_cast<char *> (texts.back ().c_str ()));
      Key *key = find (keys, name);
      uint8_t how = in_.byte ();
      const void *address = nullptr;
      Value given = value (key != nullptr ? key->type : EVENT_VALUE_INT, texts, numbers, address);
      // 250 puts NULL in the value's place and goes on; anything above leaves the name without a
      // partner and ends the list. Either way the whole update must be refused.
      if (how >= 250) {
        /* no value, or the list ends after the name */
        if (how == 250)
          values = g_list_append (values, nullptr);
        valid_list = false;
        if (how != 250)
          break;
        continue;
      }
      values = g_list_append (values, const_cast<void *> (address));
      if (key == nullptr)
        valid_list = false;
      else
        changes.push_back ({key, normalised (key->type, given)});
    }
    g_autoptr (GError) error = nullptr;
    gboolean updated = event_producer_update (producer_, id, values, &error);
    // Frees only the list's cells; the names and values belong to the deques above.
    g_list_free (values);
    // One unknown key or missing value spoils the whole list. An empty list for a declared event
    // is expected to be taken, and gives a record with no keys listed.
    bool expected = event != nullptr && valid_list;
    fuzz_check (updated == expected, "update of event %d %s", id, updated ? "taken" : "refused");
    if (!updated)
      return;
    std::vector<const Key *> listed;
    bool topic_changed = false;
    for (const Change &change : changes) {
      // For a key named twice the last value wins, while the key is listed once.
      change.key->value = change.value;
      topic_changed = topic_changed || change.key->is_topic;
      if (std::find (listed.begin (), listed.end (), change.key) == listed.end ())
        listed.push_back (change.key);
    }
    // Rebuilt from all current values, so answers that callbacks gave earlier for other topic keys
    // enter the topic here as well.
    if (topic_changed)
      make_topic (*event);
    record ("update", "Changed", *event, listed, false);
  }

  void withdraw ()
  {
    int id = 0;
    Event *event = pick_event (id);
    gboolean withdrawn = event_producer_withdraw (producer_, id);
    fuzz_check (withdrawn == (event != nullptr), "withdrawal of event %d %s", id,
                withdrawn ? "taken" : "refused");
    if (event == nullptr)
      return;
    // The record must be made before the erase, which would invalidate both the event and the
    // listed keys.
    record ("withdraw", "Deleted", *event, all_keys (*event), false);
    // Erasing keeps the order of the remaining events, which snapshot relies on.
    events_.erase (events_.begin () + (event - events_.data ()));
  }

  void snapshot ()
  {
    // One record is expected for each declared event, in order of declaration, after its callbacks
    // have been asked again. The topic is not rebuilt.
    event_producer_snapshot (producer_);
    for (Event &event : events_) {
      ask_callbacks (event);
      record ("snapshot", "Initialized", event, all_keys (event), false);
    }
  }

  void record (const char *record, const char *operation, const Event &event,
               const std::vector<const Key *> &listed, bool with_metadata)
  {
    // The expected record is fixed now, since later operations change the event it describes.
    expected_.push_back (expect (record, operation, event, listed, with_metadata));
    Expected &e = expected_.back ();
    // For a first declaration this is " declare Initialized #1 ", with the spaces that part it
    // from the time before and the topic after.
    e.text_start = std::string (" ") + record + " " + operation + " #" + std::to_string (event.id) + " ";
  }

  void check_json (const std::string &line, const Expected &e)
  {
    fuzz_check (g_utf8_validate (line.data (), static_cast<gssize> (line.size ()), nullptr),
                "record %d is not UTF-8: %s", e.id, fuzz_quote (line).c_str ());
    g_autoptr (JsonParser) parser = json_parser_new ();
    g_autoptr (GError) error = nullptr;
    fuzz_check (json_parser_load_from_data (parser, line.data (), static_cast<gssize> (line.size ()), &error),
                "record %d does not parse (%s): %s", e.id, error != nullptr ? error->message : "",
                fuzz_quote (line).c_str ());
    JsonNode *root = json_parser_get_root (parser);
    fuzz_check (root != nullptr && JSON_NODE_HOLDS_OBJECT (root), "record %d is not an object", e.id);
    JsonObject *object = json_node_get_object (root);
    /* What the model cannot know: the times, checked for their form and left out. */
    fuzz_check (json_object_has_member (object, "time") && json_object_has_member (object, "monotonic_us"),
                "record %d has no time", e.id);
    const char *time = json_object_get_string_member_with_default (object, "time", "");
    g_autoptr (GDateTime) parsed = g_date_time_new_from_iso8601 (time, nullptr);
    // 27 characters fit a date of 10, a "T", a time with six decimals of 15 and a closing "Z".
    fuzz_check (parsed != nullptr && strlen (time) == 27, "record %d: time %s", e.id, time);
    JsonNode *monotonic = json_object_get_member (object, "monotonic_us");
    fuzz_check (JSON_NODE_HOLDS_VALUE (monotonic) && json_node_get_value_type (monotonic) == G_TYPE_INT64,
                "record %d: monotonic_us is not an integer", e.id);
    // The two members must go before the comparison, because the expected object has neither.
    json_object_remove_member (object, "time");
    json_object_remove_member (object, "monotonic_us");
    // Members are matched by name, so their order in the line does not matter; the order of tags
    // in their array does.
    if (!json_node_equal (root, e.json)) {
      g_autofree char *expected = json_to_string (e.json, FALSE);
      g_autofree char *got = json_to_string (root, FALSE);
      fuzz_check (false, "record %d does not give back what it was given:\n expected %s\n got      %s", e.id,
                  expected, got);
    }
  }

  void check_text (const std::string &line, const Expected &e)
  {
    fuzz_check (line.find ('\r') == std::string::npos, "text record %d holds a carriage return: %s", e.id,
                fuzz_quote (line).c_str ());
    /* The time, the record, its operation and id, then the topic. */
    fuzz_check (line.size () > 27 && line.compare (27, e.text_start.size (), e.text_start) == 0,
                "text record %d does not begin with its time and%s: %s", e.id, e.text_start.c_str (),
                fuzz_quote (line).c_str ());
    // The topic is expected in escaped form, where a line break is a backslash and "n", and byte
    // 0xff is \377.
    g_autofree char *escaped = g_strescape (e.topic.c_str (), nullptr);
    // Checks only that the topic follows the start of the line; what comes after it is not
    // compared.
    fuzz_check (line.compare (27 + e.text_start.size (), strlen (escaped), escaped) == 0,
                "text record %d does not show its topic %s: %s", e.id, fuzz_quote (e.topic).c_str (),
                fuzz_quote (line).c_str ());
  }

  FuzzInput in_;
  EventFormat format_;
  GMemoryOutputStream *output_;
  EventProducer *producer_;
  // In order of declaration. Adding or erasing an event invalidates pointers to the others, so
  // none are kept between operations.
  std::vector<Event> events_;
  std::deque<Answer> answers_; /* the value callbacks' data, for as long as the producer lives */
  std::vector<Expected> expected_;
  int next_id_ = 1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  // Each input gets its own producer, stream and model, so nothing carries over from one input to
  // the next.
  Run run (data, size);
  run.operate ();
  run.check ();
  return 0;
}
