/* The topics that the MQTT sink holds or still has to clear, each in one phase of its state machine
 * (topic_table.cpp has it as a table). */
#pragma once

#include <glib.h>

/* Where a topic stands with the broker. */
enum class TopicPhase : guint8 {
  IDLE,   /* nothing of it waits: its owner's latest state, or its clear, is with libmosquitto */
  DUE,    /* its latest state (no owner: its clear) waits its turn, in the order they began to wait */
  ENDING, /* no owner: cleared once the turn of the main loop is over, unless an owner's state goes first */
  AWAY,   /* no owner, and no connection took its clear: cleared on the next one */
};
constexpr int kTopicPhases = 4;

/* A topic, its text kept once, right after it, without the prefix that all of them begin with. Two
 * events with one topic (the same declaration twice) share it: the later one's state stands until
 * it goes. */
struct TopicState {
  GArray *earlier;     /* int ids of the earlier owners, oldest first; NULL: none */
  int owner;           /* the event whose state it has; 0: none, it is to be cleared */
  guint16 clears_held; /* its clears that libmosquitto holds, of this connection (fewer than the ids) */
  TopicPhase phase;
  GList link; /* in the list of its phase (DUE, ENDING) */

  const char *text () const { return reinterpret_cast<const char *> (this + 1); }
};

struct TopicTable {
  GHashTable *by_text; /* the text (char *) -> its TopicState *, which owns the text */
  GQueue due;          /* the DUE ones, oldest first */
  GQueue ending;       /* the ENDING ones, in the order they came */
  guint count[kTopicPhases];
};

void topic_table_init (TopicTable *table);
void topic_table_clear (TopicTable *table);

/* NULL when the table has no such topic. */
TopicState *topic_table_lookup (TopicTable *table, const char *text);
/* The topic, added IDLE and without an owner when new: the caller gives it a phase or an owner
 * before the turn is over. */
TopicState *topic_table_get (TopicTable *table, const char *text);

/* Every change of phase, with the lists and counts that go with it. A topic that is IDLE, has no
 * owner and no clear held is forgotten (freed): the caller does not touch it after. */
void topic_set_phase (TopicTable *table, TopicState *state, TopicPhase phase);
/* The same check for one whose owners or held clears changed. */
void topic_settle (TopicTable *table, TopicState *state);

inline guint topic_table_count (const TopicTable *table, TopicPhase phase)
{
  return table->count[static_cast<int> (phase)];
}
/* The first DUE or ENDING one, or NULL. */
inline TopicState *topic_table_first (TopicTable *table, TopicPhase phase)
{
  GQueue *queue = phase == TopicPhase::DUE ? &table->due : &table->ending;
  return queue->head != nullptr ? static_cast<TopicState *> (queue->head->data) : nullptr;
}

/* id takes the topic; whoever held it is an earlier owner. */
void topic_hold (TopicState *state, int id);
/* id lets the topic go: TRUE when that changes its owner (to an earlier one, or to none). */
gboolean topic_release (TopicState *state, int id);
