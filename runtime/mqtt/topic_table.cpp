/* The topic table and each topic's state machine. Every change of phase goes through
 * topic_set_phase; the sink's files decide which, as this table says:
 *
 *   event (where it is handled)                        from              to
 *   ------------------------------------------------   ---------------   ---------------------------
 *   a state offered and the pacing lets it go          IDLE ENDING AWAY  IDLE (published)
 *     (offer_topic)                                     DUE, a change     IDLE (published in order)
 *   a state offered, too much held (offer_topic)       IDLE ENDING AWAY  DUE
 *   a state offered while DUE (offer_topic)            DUE               DUE (its latest goes later)
 *   a state offered while disconnected (offer_topic)   any               owner: IDLE; none: AWAY
 *   its turn comes (send_waiting; at the stop, with    DUE               IDLE (published, or asked
 *     no pacing, end_turn)                                               of the producer anew)
 *   its last owner lets go, connected (clear_later)    IDLE ENDING AWAY  ENDING
 *                                                      DUE               DUE (its turn clears it)
 *   its last owner lets go, disconnected               any               AWAY
 *   the turn is over (end_turn)                        ENDING            as a state offered
 *   a clear published (put_clear): TAKEN               -                 IDLE, a clear held
 *                                  GONE                -                 none: AWAY; owner: IDLE
 *                                  REFUSED             -                 IDLE (none: forgotten)
 *   an owner's state refused (put_state)               IDLE              IDLE, its clear published
 *   the scan finds a topic no event holds              (new)             ENDING
 *   the connection is lost (end_connection)            DUE               owner: IDLE (replayed on
 *                                                                        the next); none: AWAY
 *                                                      ENDING            AWAY
 *   a connection is made (begin_connection)            any, owner        as it is (replayed), its
 *                                                                        held clears forgotten
 *                                                      any, none         AWAY, then as a state
 *                                                                        offered, after the replay
 *   a clear acknowledged (process_acks)                IDLE              IDLE, or forgotten
 *
 * An IDLE topic without an owner and without a clear held is forgotten: a topic is forgotten only
 * once a connection acknowledged its clear (or no connection would take it). A topic withdrawn
 * while the broker was away stays AWAY until a connection takes its clear: nothing of an earlier
 * connection is sent on a new one (the link begins each with a new client object), so the clear
 * is the topic's last word. */
#include "topic_table.h"

#include <cstring>
#include <new>

namespace {

void topic_state_free (gpointer data)
{
  TopicState *state = static_cast<TopicState *> (data);
  if (state->earlier != nullptr)
    g_array_unref (state->earlier);
  state->~TopicState ();
  g_free (state);
}

GQueue *list_of (TopicTable *table, TopicPhase phase)
{
  switch (phase) {
  case TopicPhase::DUE:
    return &table->due;
  case TopicPhase::ENDING:
    return &table->ending;
  case TopicPhase::IDLE:
  case TopicPhase::AWAY:
    break;
  }
  return nullptr;
}

} // namespace

void topic_table_init (TopicTable *table)
{
  table->by_text = g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, topic_state_free);
  g_queue_init (&table->due);
  g_queue_init (&table->ending);
  for (guint &count : table->count)
    count = 0;
}

void topic_table_clear (TopicTable *table)
{
  g_queue_init (&table->due);
  g_queue_init (&table->ending);
  g_clear_pointer (&table->by_text, g_hash_table_unref);
}

TopicState *topic_table_lookup (TopicTable *table, const char *text)
{
  return static_cast<TopicState *> (g_hash_table_lookup (table->by_text, text));
}

TopicState *topic_table_get (TopicTable *table, const char *text)
{
  TopicState *state = topic_table_lookup (table, text);
  if (state != nullptr)
    return state;
  const size_t size = strlen (text) + 1;
  void *memory = g_malloc (sizeof (TopicState) + size);
  state = new (memory) TopicState{nullptr, 0, 0, TopicPhase::IDLE, {nullptr, nullptr, nullptr}};
  state->link.data = state;
  memcpy (state + 1, text, size);
  table->count[static_cast<int> (TopicPhase::IDLE)]++;
  (void) g_hash_table_insert (table->by_text, const_cast<char *> (state->text ()), state);
  return state;
}

void topic_set_phase (TopicTable *table, TopicState *state, TopicPhase phase)
{
  if (state->phase != phase) {
    if (GQueue *from = list_of (table, state->phase))
      g_queue_unlink (from, &state->link);
    if (GQueue *to = list_of (table, phase))
      g_queue_push_tail_link (to, &state->link);
    table->count[static_cast<int> (state->phase)]--;
    table->count[static_cast<int> (phase)]++;
    state->phase = phase;
  }
  topic_settle (table, state);
}

void topic_settle (TopicTable *table, TopicState *state)
{
  if (state->phase == TopicPhase::IDLE && state->owner == 0 &&
      (state->earlier == nullptr || state->earlier->len == 0) && state->clears_held == 0) {
    table->count[static_cast<int> (TopicPhase::IDLE)]--;
    (void) g_hash_table_remove (table->by_text, state->text ());
  }
}

void topic_hold (TopicState *state, int id)
{
  if (state->owner != 0) {
    if (state->earlier == nullptr)
      state->earlier = g_array_new (FALSE, FALSE, sizeof (int));
    g_array_append_val (state->earlier, state->owner);
  }
  state->owner = id;
}

gboolean topic_release (TopicState *state, int id)
{
  if (state->owner != id) {
    for (guint i = 0; state->earlier != nullptr && i < state->earlier->len; i++)
      if (g_array_index (state->earlier, int, i) == id) {
        g_array_remove_index (state->earlier, i);
        break;
      }
    return FALSE;
  }
  state->owner = 0;
  if (state->earlier != nullptr && state->earlier->len > 0) {
    state->owner = g_array_index (state->earlier, int, state->earlier->len - 1);
    g_array_remove_index (state->earlier, state->earlier->len - 1);
  }
  return TRUE;
}
